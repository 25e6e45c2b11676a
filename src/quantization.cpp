// quantization computations.
