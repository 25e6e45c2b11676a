// Evaluation of TREC runs against TREC relevance judgements, with
// trec_eval's definitions, measure names and conventions.
//
// Owns: reading run and qrels text (fed in chunks of any size; a line may
// straddle chunks; large texts parsed in pieces on worker threads), holding
// a run and its judgements compactly, and scoring every query.  Never sees
// a Python object.
//
// Storage.  Query ids are interned (one copy each).  Run entries are 16-byte
// records (score, line, offset of the document id in its block's bytes) in
// blocks of 65 536, each block with the document ids of its entries side by
// side; judgements are 16-byte records kept the same way.  Blocks are never
// reallocated, so memory grows by one block at a time: about 16 bytes plus
// the id's length per line.  Document ids are not interned: a query's
// documents are matched to its judgements, and checked for repeats, in
// small tables of that query alone, which stay in cache.
//
// Conventions, as trec_eval's:
// - a query's documents are ranked by score, highest first, and equal scores
//   by document id in descending byte order (strcmp);
// - a document is relevant when its judgement is >= the relevance level
//   (default 1); unjudged documents are not relevant; a document judged
//   twice for a query keeps its last judgement; a judgement below 0 counts
//   as no judgement where judged non-relevant documents matter (bpref,
//   num_nonrel_judged_ret, utility);
// - NDCG gains are the judged relevance values themselves, values <= 0
//   counting as 0, whatever the relevance level; the ideal ranking is the
//   query's judgements sorted by gain; the discount of rank r (1-based) is
//   log2(r + 1);
// - the queries evaluated are those of the run that have at least one
//   judgement; with `complete`, every judged query, a query absent from the
//   run scoring as an empty ranking;
// - a document listed twice for one query of the run is an error.
//
// Judgements read in trec_eval's other rel_info formats (judgement groups,
// preferences) share this storage and reading; trec_prefs.h reads and
// scores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "id_table.h"

namespace zovudaveviv::trec {

// Unusable input: `line` is the 1-based line of the input that shows it (0
// when no single line does); the caller names the file.
struct InputError {
  std::uint64_t line;
  std::string message;
};

// Distinct strings numbered 0, 1, ... in order of first appearance.
class Interner {
 public:
  // The id of `text`, adding it when new.
  std::uint32_t intern(std::string_view text);
  // The id of `text`, or kAbsent.
  std::uint32_t find(std::string_view text) const;
  std::string_view view(std::uint32_t id) const {
    return std::string_view(chars_.data() + offsets_[id], offsets_[id + 1] - offsets_[id]);
  }
  std::uint32_t size() const { return static_cast<std::uint32_t>(offsets_.size() - 1); }

  static constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

 private:
  struct Slot {
    std::uint64_t hash_;
    std::uint32_t id_plus_one;  // 0 when empty
    bool used() const { return id_plus_one != 0; }
    std::uint64_t hash() const { return hash_; }
  };
  bool same(const Slot& s, std::uint64_t hash, std::string_view text) const {
    return s.hash_ == hash && view(s.id_plus_one - 1) == text;
  }
  std::vector<char> chars_;
  std::vector<std::size_t> offsets_{0};
  IdTable<Slot> slots_;
};

// Records, each with a document id, in blocks of kBlock records; a block
// holds its records in one array, allocated at the length it needs (a small
// run does not pay for a whole block's memory) and grown only by add().
// `Record` has a member `std::uint32_t offset`, set here.
template <typename Record>
class Records {
 public:
  static constexpr std::size_t kShift = 16;
  static constexpr std::size_t kBlock = std::size_t{1} << kShift;
  // The first array of a block that add() opens after none: enough for a
  // small run's records.
  static constexpr std::size_t kFirstCapacity = 1024;

  std::size_t size() const { return size_; }
  const Record& operator[](std::size_t i) const {
    return blocks_[i >> kShift].records[i & (kBlock - 1)];
  }
  std::string_view doc(std::size_t i) const {
    const Block& block = blocks_[i >> kShift];
    const std::size_t at = i & (kBlock - 1);
    const std::size_t begin = block.records[at].offset;
    const std::size_t end = at + 1 < block.used ? block.records[at + 1].offset : block.bytes.size();
    return std::string_view(block.bytes.data() + begin, end - begin);
  }
  void add(Record record, std::string_view doc);
  // Frees block `b` (records [b * kBlock, (b + 1) * kBlock)), never read
  // again.
  void release(std::size_t b) {
    blocks_[b].records.reset();
    blocks_[b].capacity = 0;
    std::vector<char>().swap(blocks_[b].bytes);
  }
  // Makes, while empty, the blocks that `records` records of about
  // `bytes` bytes of ids in all will fill, so that add() allocates nothing
  // until they are full.
  void reserve(std::size_t records, std::size_t bytes);
  // Appends every record of `pieces` in order, as add would one by one,
  // each passed through `adjust(Record&, piece)` first; each block is
  // filled by one of up to `threads` workers.
  template <typename Adjust>
  void append(std::span<const Records* const> pieces, Adjust adjust, unsigned threads);

 private:
  struct Block {
    std::unique_ptr<Record[]> records;
    std::size_t capacity = 0;  // the length of records
    std::size_t used = 0;
    std::vector<char> bytes;
    // Makes records at least `length` long, keeping the used ones.
    void hold(std::size_t length);
  };
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

struct RunEntry {
  double score;
  std::uint32_t line;  // 0 when the entry did not come from a file
  std::uint32_t offset;
};

struct Judgement {
  std::uint32_t query;
  std::int32_t relevance;
  std::uint32_t line;
  std::uint32_t offset;
};

class Collection {
 public:
  Interner queries;
  // Run scores are narrowed to binary32 before they rank (as trec_eval
  // before 10.0 and pytrec_eval store them), rather than kept as read.
  bool binary32_scores = false;

  // Takes the query ids and judgements of `judged`, whose run is not
  // copied; this collection must be empty.  Lets one parse of the
  // judgements serve many runs, each in a collection of its own.
  void copy_judgements(const Collection& judged);

  // Run: entries in input order, cut into stretches of one query each.
  // begin_run_query opens a stretch even if no entry follows, so that a
  // query with an empty ranking still belongs to the run.
  void begin_run_query(std::uint32_t query);
  void add_run_entry(std::uint32_t query, std::string_view doc, double score, std::uint64_t line);
  void add_judgement(std::uint32_t query, std::string_view doc, std::int32_t relevance,
                     std::uint64_t line);
  // The storage of `lines` run entries or judgements, their ids `bytes`
  // long at most, made while the collection is empty (see Records::reserve).
  void reserve_run(std::size_t lines, std::size_t bytes) { entries_.reserve(lines, bytes); }
  void reserve_judgements(std::size_t lines, std::size_t bytes) {
    judgements_.reserve(lines, bytes);
  }
  // Appends what `pieces` read from text that follows this collection's,
  // in order, as if read here (piece k's lines numbered from 1 after
  // lines_before[k]): their queries interned in order of first appearance,
  // a stretch that goes on from the last query before it joined to it.
  // The records are copied on up to `threads` workers.
  void append(std::span<const Collection* const> pieces,
              std::span<const std::uint64_t> lines_before, unsigned threads);

  struct Stretch {
    std::uint32_t query;
    std::size_t begin;
    std::size_t end;
  };
  const Records<RunEntry>& entries() const { return entries_; }
  // Frees block `b` of the run's entries (see Records::release).
  void release_entries(std::size_t b) { entries_.release(b); }
  const std::vector<Stretch>& stretches() const { return stretches_; }
  const Records<Judgement>& judgements() const { return judgements_; }

 private:
  Records<RunEntry> entries_;
  std::vector<Stretch> stretches_;
  Records<Judgement> judgements_;
};

// Line-oriented text reading common to both formats, as tolerant as
// trec_eval's: fields split at blanks (space, tab, CR, VT, FF); blank lines
// and lines whose first field starts with '#' are skipped; a UTF-8
// byte-order mark that opens the text is dropped.
class LineParser {
 public:
  explicit LineParser(Collection& collection) : collection_(collection) {}
  virtual ~LineParser() = default;
  LineParser(const LineParser&) = delete;
  LineParser& operator=(const LineParser&) = delete;
  // Parses every complete line of `chunk`; keeps a trailing partial line for
  // the next call.  Throws InputError.
  void feed(std::string_view chunk);
  // Parses the last line if it has no newline.  Throws InputError.
  void finish();
  std::uint64_t records() const { return records_; }
  std::uint64_t lines() const { return line_; }
  Collection& collection() const { return collection_; }
  // Makes, in the empty collection, the storage that `lines` lines of
  // `bytes` bytes will need, on the thread that calls it (see TextReader).
  virtual void reserve(std::size_t lines, std::size_t bytes) {
    static_cast<void>(lines);
    static_cast<void>(bytes);
  }
  // For text that does not open the input: the lines and records read
  // elsewhere before it are counted as if read here, and no byte-order
  // mark is looked for.
  void follow(std::uint64_t lines, std::uint64_t records);

 protected:
  virtual void parse_fields(const std::string_view* fields, std::size_t count) = 0;
  [[noreturn]] void fail(std::string message) const;
  std::uint32_t query_id(std::string_view text);
  Collection& collection_;
  std::uint64_t line_ = 0;

 private:
  void parse_line(std::string_view line);
  std::uint64_t records_ = 0;
  bool opens_text_ = true;
  std::string pending_;
  std::string last_query_;
  std::uint32_t last_query_id_ = Interner::kAbsent;
};

// A field as error messages show it: quoted like Python's repr of a plain
// string, cut when long.
std::string shown(std::string_view text);

// A number as strtod reads the whole field: decimal or hex ('0x1.8p3'),
// 'inf' and 'nan' (which callers refuse); a number too small for binary64
// reads as zero of its sign.  std::errc() on success, result_out_of_range
// for a number too large, invalid_argument otherwise.
std::errc parse_score(std::string_view text, double& value);
// A relevance as qrels give it: an optional sign and digits, within int32;
// the same errors.
std::errc parse_relevance(std::string_view text, std::int32_t& value);

// 'qid Q0 docid rank score tag', fields after the tag ignored: the rank
// must be written as an integer, of any size (trec_eval ignores its value),
// the score a finite number as strtod reads it (hex floats too; one too
// small for binary64 reads as zero).
class RunParser final : public LineParser {
 public:
  using LineParser::LineParser;
  void reserve(std::size_t lines, std::size_t bytes) override {
    collection_.reserve_run(lines, bytes);
  }

 private:
  void parse_fields(const std::string_view* fields, std::size_t count) override;
};

// 'qid iteration docid relevance': the relevance an integer.
class QrelsParser final : public LineParser {
 public:
  using LineParser::LineParser;
  void reserve(std::size_t lines, std::size_t bytes) override {
    collection_.reserve_judgements(lines, bytes);
  }

 private:
  void parse_fields(const std::string_view* fields, std::size_t count) override;
};

// Reads one text fed in chunks of any size, as one LineParser fed the same
// chunks would, but in parallel: the chunks are gathered into a batch of a
// few MB a thread, which is cut at line boundaries into pieces parsed on the
// workers (run_tasks), the first by `parser` into the collection itself,
// each other into a collection of its own, merged in text order once all
// are read.  Results and errors are those of the one parser: a piece's
// fault is reported only when no earlier piece has one, with its line
// counted from the start of the text.  Memory beyond the collection's: one
// batch and its pieces' records, allocated on the calling thread (what a
// worker allocates stays in an allocator arena of that thread once freed,
// out of reach of the calling thread's later allocations).
class TextReader {
 public:
  using MakeParser = std::unique_ptr<LineParser> (*)(Collection& collection);
  TextReader(LineParser& parser, MakeParser make, unsigned threads);
  // Copies `chunk` into the batch.
  void add(std::string_view chunk);
  // Whether the batch is large enough for parse().
  bool ready() const { return batch_.size() >= target_; }
  std::size_t gathered() const { return batch_.size(); }
  // Parses every complete line of the batch, keeping a trailing partial
  // line.  Throws InputError.
  void parse();
  // Parses what is left, the last line even without a newline.  Throws
  // InputError.
  void finish();

  // The parser of the format `Parser`, for `make`.
  template <typename Parser>
  static std::unique_ptr<LineParser> make_parser(Collection& collection) {
    return std::make_unique<Parser>(collection);
  }

 private:
  LineParser& parser_;
  MakeParser make_;
  unsigned threads_;
  std::size_t target_;
  std::string batch_;
};

enum class MeasureKind : std::uint8_t {
  kNumQ,
  kNumRet,
  kNumRel,
  kNumRelRet,
  kMap,
  kGmMap,
  kRprec,
  kBpref,
  kRecipRank,
  kRecipRankCut,
  kIprecAtRecall,
  kPrecision,
  kRecall,
  kInfAP,
  kGmBpref,
  kRprecMult,
  kUtility,
  k11ptAvg,
  kBinG,
  kNdcg,
  kNdcgRel,
  kNdcgCut,
  kMapCut,
  kRelativeP,
  kSuccess,
  kSetP,
  kSetRelativeP,
  kSetRecall,
  kSetMap,
  kSetF,
  kNumNonrelJudgedRet,
  kPrefsNumPrefsPoss,
  kPrefsNumPrefsFul,
  kPrefsNumPrefsFulRet,
  kPrefsSimp,
  kPrefsPair,
  kPrefsAvgjg,
  kPrefsAvgjgRnonrel,
  kPrefsSimpRet,
  kPrefsPairRet,
  kPrefsAvgjgRet,
  kPrefsAvgjgRnonrelRet,
  kPrefsSimpImp,
  kPrefsPairImp,
  kPrefsAvgjgImp,
  kMapAvgjg,
  kRprecMultAvgjg,
  kPAvgjg,
  kG,
  kRndcg,
  kRbp,
  kRbpResid,
  kNdcgP,
  kYaap,
  kRelstring,
};

// How a measure string's parameters are read.
enum class Params : std::uint8_t {
  kNone,
  kCutoffs,  // integer ranks, one result each: P_5, P_10
  kLevels,   // fractions, one result each: iprec_at_recall_0.10
  kValues,   // numbers for one result: utility's coefficients
  kGains,    // rel=gain pairs for one result: ndcg's gain map
};

// What trec_eval's `all` line gives for a measure over the queries.
enum class Summary : std::uint8_t {
  kMean,
  kSum,        // the counts: printed as integers
  kGeometric,  // per query the log of the value floored at kGeometricFloor
  kText,       // a string per query (Evaluation::texts), no `all` line
};

// The floor trec_eval puts under a value before its logarithm.
inline constexpr double kGeometricFloor = 0.00001;

// Groups of measures asked for by one name.
enum Group : std::uint8_t {
  kOfficial = 1,  // trec_eval's default set
  kAllTrec = 2,
};

// The rel_info formats (trec_eval's -R), as bits: what a measure reads,
// and the one format of a call.
enum Format : std::uint8_t {
  kQrelsFormat = 1,       // 'qid 0 docno relevance'
  kQrelsJgFormat = 2,     // 'qid jg docno relevance': judgement groups
  kPrefsFormat = 4,       // 'qid jg docno value': preferences within a group
  kQrelsPrefsFormat = 8,  // qrels read as preferences, one group a query
};
inline constexpr std::uint8_t kEveryFormat =
    kQrelsFormat | kQrelsJgFormat | kPrefsFormat | kQrelsPrefsFormat;

// The format named `name` (trec_eval's names), or 0.
std::uint8_t find_format(std::string_view name);
// The name of one format bit.
const char* format_name(std::uint8_t format);

struct Measure {
  MeasureKind kind;
  std::uint64_t cutoff = 0;    // >= 1 for the kinds with Params::kCutoffs
  std::vector<double> params;  // the level, the values or the gain pairs
};

// What is known of each measure by name.  The measure table is the one
// source of these facts: the Python side reads it (names, parameters,
// summaries, groups) and names measures, never kinds, so the order of
// MeasureKind is this file's own business.
struct MeasureInfo {
  const char* name;  // trec_eval's; keys are name, or name_parameter
  MeasureKind kind;
  Params params;
  // trec_eval's parameters when a measure string gives none.
  std::span<const double> defaults;
  Summary summary;
  std::uint8_t groups;
  // The rel_info formats it is computed from.
  std::uint8_t formats = kQrelsFormat;
};

// Every measure, in the order trec_eval lists them.
std::span<const MeasureInfo> measure_table();

// The measure named `name` (case matters), or nullptr.
const MeasureInfo* find_measure(std::string_view name);

// Why `measure` cannot be scored as `info` says (empty when it can): a
// cutoff below 1, a level or coefficient count other than the measure's, an
// odd gain map, a parameter that is not finite.
std::string unfit_parameters(const MeasureInfo& info, const Measure& measure);

struct Evaluation {
  std::vector<std::uint32_t> queries;  // the evaluated, sorted by id bytes
  // queries.size() x measures, row-major, in blocks of kRowsPerBlock rows,
  // so that the caller can free them as it turns rows into its own result
  // and never holds the values twice over.
  static constexpr std::size_t kRowsPerBlock = 128;
  std::vector<std::unique_ptr<double[]>> value_blocks;
  double* row(std::size_t r, std::size_t width) {
    return value_blocks[r / kRowsPerBlock].get() + (r % kRowsPerBlock) * width;
  }
  const double* row(std::size_t r, std::size_t width) const {
    return value_blocks[r / kRowsPerBlock].get() + (r % kRowsPerBlock) * width;
  }
  // The string-valued measures' (their value slots hold 0): queries.size()
  // x those measures, row-major, in the order of the measures.
  std::vector<std::string> texts;
  std::vector<std::uint32_t> missing;  // judged queries absent from the run, sorted
  std::vector<std::uint32_t> ignored;  // run queries without judgements, sorted
};

// How queries are evaluated, as trec_eval's options say.
struct Options {
  std::int64_t relevance_level = 1;  // -l
  bool complete = false;             // -c: every judged query
  // -M: the documents of a ranking that count, from the top.
  std::uint64_t max_documents = std::numeric_limits<std::uint64_t>::max();
  bool judged_only = false;            // -J: unjudged documents dropped from rankings
  std::uint8_t format = kQrelsFormat;  // -R: how the judgements were read
};

// Called on the calling thread about every 50 ms while the queries are
// scored (see run_tasks); returning false stops the evaluation.
using Checkpoint = bool (*)(void* context);

// Scores every evaluated query, on up to `threads` worker threads (fewer
// when the run is small, or when the system starts fewer); each query is
// scored on one thread alone, so results do not depend on the count.
// Throws InputError for a document listed twice for one query of the run:
// the first such query in the order of the evaluated queries, then the
// others.  Sets `stopped` (and returns an empty Evaluation) when a
// checkpoint said stop.  Each block of the run's entries is freed once
// every query that reads it is scored, and the values come into memory as
// they are written: for a run that lists its queries in order, as
// trec_eval's do, the run's memory goes as the values' comes.  The
// collection is then fit only to be destroyed.
Evaluation evaluate(Collection& collection, const std::vector<Measure>& measures,
                    const Options& options, unsigned threads, Checkpoint checkpoint, void* context,
                    bool& stopped);

// Memory freed by this process handed back to the system where the
// allocator keeps it (glibc's does, in the arenas of the threads that
// allocated it); elsewhere nothing.
void return_free_memory();

}  // namespace zovudaveviv::trec
