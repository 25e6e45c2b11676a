"""``python -m zovudaveviv``: the command-line tool."""

from .cli import main

raise SystemExit(main())
