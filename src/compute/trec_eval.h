// Evaluation of TREC runs against TREC relevance judgements, with
// trec_eval's definitions, measure names and conventions.
//
// A `Collection` holds one run and one set of judgements: query and document
// ids interned once each (one copy of every distinct id), run entries as
// 16-byte records (document, line, score) in input order, judgements as
// 16-byte records.  `RunParser` and `QrelsParser` fill it from text fed in
// chunks of any size (a line may straddle chunks); callers that already hold
// the data (dicts) add records directly.  `evaluate` then scores every query
// on its own.
//
// Conventions, as trec_eval's:
// - a query's documents are ranked by score, highest first, and equal scores
//   by document id in descending byte order (strcmp);
// - a document is relevant when its judgement is >= the relevance level
//   (default 1); unjudged documents are not relevant;
// - NDCG gains are the judged relevance values themselves, with values <= 0
//   counting as 0, whatever the relevance level; the ideal ranking is the
//   query's judgements sorted by gain;
// - the queries evaluated are those of the run that the judgements judge,
//   or with `complete` every judged query, a query absent from the run
//   scoring as an empty ranking (all zeros); a query is judged when it has
//   at least one judgement, whatever its value;
// - the discount of rank r (1-based) is log2(r + 1).
//
// Numbers are binary64, each measure computed as trec_eval does (running
// sums in rank order).  Nothing here sees a Python object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  void grow();
  std::vector<char> chars_;
  std::vector<std::uint64_t> offsets_{0};
  std::vector<std::uint32_t> hashes_;
  std::vector<std::uint32_t> slots_;  // id + 1, 0 when empty
};

struct RunEntry {
  std::uint32_t doc;
  std::uint32_t line;  // 0 when the entry did not come from a file
  double score;
};

struct Judgement {
  std::uint32_t query;
  std::uint32_t doc;
  std::int32_t relevance;
  std::uint32_t line;
};

class Collection {
 public:
  Interner queries;
  Interner docs;

  // Run: entries in input order, cut into stretches of one query each.
  // begin_run_query opens a stretch even if no entry follows, so that a
  // query with an empty ranking still belongs to the run.
  void begin_run_query(std::uint32_t query);
  void add_run_entry(std::uint32_t query, std::uint32_t doc, double score, std::uint64_t line);
  void add_judgement(std::uint32_t query, std::uint32_t doc, std::int32_t relevance,
                     std::uint64_t line);

  struct Stretch {
    std::uint32_t query;
    std::size_t begin;
    std::size_t end;
  };
  const std::vector<RunEntry>& entries() const { return entries_; }
  const std::vector<Stretch>& stretches() const { return stretches_; }
  const std::vector<Judgement>& judgements() const { return judgements_; }

 private:
  std::vector<RunEntry> entries_;
  std::vector<Stretch> stretches_;
  std::vector<Judgement> judgements_;
};

// Line-oriented text reading common to both formats: fields split at blanks
// (space, tab, CR, VT, FF); blank lines and lines whose first field starts
// with '#' are skipped.
class LineParser {
 public:
  explicit LineParser(Collection& collection) : collection_(collection) {}
  virtual ~LineParser() = default;
  // Parses every complete line of `chunk`; keeps a trailing partial line for
  // the next call.  Throws InputError.
  void feed(std::string_view chunk);
  // Parses the last line if it has no newline.  Throws InputError.
  void finish();
  std::uint64_t lines() const { return line_; }
  std::uint64_t records() const { return records_; }

 protected:
  virtual void parse_fields(const std::string_view* fields, std::size_t count) = 0;
  [[noreturn]] void fail(std::string message) const;
  std::uint32_t query_id(std::string_view text);
  Collection& collection_;
  std::uint64_t line_ = 0;
  std::uint64_t records_ = 0;

 private:
  void parse_line(std::string_view line);
  std::string pending_;
  std::string last_query_;
  std::uint32_t last_query_id_ = Interner::kAbsent;
};

// 'qid Q0 docid rank score tag': the rank must be an integer (trec_eval
// ignores its value), the score a finite number.
class RunParser final : public LineParser {
 public:
  using LineParser::LineParser;

 private:
  void parse_fields(const std::string_view* fields, std::size_t count) override;
};

// 'qid iteration docid relevance': the relevance an integer.
class QrelsParser final : public LineParser {
 public:
  using LineParser::LineParser;

 private:
  void parse_fields(const std::string_view* fields, std::size_t count) override;
};

enum class MeasureKind : std::uint8_t {
  kNumQ,
  kNumRet,
  kNumRel,
  kNumRelRet,
  kMap,
  kMapCut,
  kRprec,
  kRecipRank,
  kRecipRankCut,
  kPrecision,
  kRecall,
  kSuccess,
  kNdcg,
  kNdcgCut,
};

struct Measure {
  MeasureKind kind;
  std::uint64_t cutoff;  // ignored by the kinds without one
};

struct Evaluation {
  std::vector<std::uint32_t> queries;  // sorted by id bytes
  std::vector<double> values;          // queries.size() x measures, row-major
};

// Which part of the work is done, for progress reports and interruption:
// called every so many queries with the number done; returning false stops
// the evaluation (evaluate then returns an empty Evaluation).
using Progress = bool (*)(void* context, std::size_t done, std::size_t total);

// Scores every evaluated query.  Throws InputError for a document listed
// twice for one query of the run (with the later line, and the earlier in
// the message when known).  `stopped` is set when progress said stop.
Evaluation evaluate(const Collection& collection, const std::vector<Measure>& measures,
                    std::int64_t relevance_level, bool complete, Progress progress,
                    void* context, bool& stopped);

}  // namespace zovudaveviv::trec
