// Judgement groups and preferences: trec_eval's rel_info formats qrels_jg
// ('qid jg docno relevance'), prefs ('qid jg docno value') and qrels_prefs
// (a qrels file read as preferences), read into a trec::Collection, and the
// measures computed from them.
//
// Storage.  A judgement of a group is kept as an ordinary judgement whose
// document id is 'jg docno': fields hold no blanks, so the first blank
// splits the key again, and a document judged twice within one group keeps
// its last judgement as in qrels.  A preference value is kept as an int32
// that orders as the value does (its binary32 bits, the sign folded), so
// that every format fits the same 16-byte record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "id_table.h"
#include "trec_eval.h"

namespace zovudaveviv::trec {

// 'qid jg docno relevance', the relevance an integer.
class GroupQrelsParser final : public LineParser {
 public:
  using LineParser::LineParser;

 private:
  void parse_fields(const std::string_view* fields, std::size_t count) override;
  std::string key_;
};

// 'qid jg docno value', the value a finite number (as strtod reads it)
// that binary32 holds: preferences compare the binary32 values.
class PrefsParser final : public LineParser {
 public:
  using LineParser::LineParser;

 private:
  void parse_fields(const std::string_view* fields, std::size_t count) override;
  std::string key_;
};

// An int32 that orders as `value` does, 0 for both zeros.
std::int32_t preference_key(float value);

// One judgement of a query as the scorer sees it: its stored document id
// and its relevance (or preference key).
struct GroupJudgement {
  std::string_view key;
  std::int32_t value;
};

// Scores one query under qrels_jg, prefs or qrels_prefs; one per thread,
// its tables reused.
class GroupScorer {
 public:
  // `ranked` is the query's ranking, best first, cut by -M; `judged` its
  // judgements in input order (the last of a key counts).  Writes one value
  // per measure of `measures` to `out`.
  void score(std::span<const std::string_view> ranked, std::span<const GroupJudgement> judged,
             const std::vector<Measure>& measures, const Options& options, double* out);

 private:
  struct Entry {
    std::uint32_t group;
    std::uint32_t doc;
    std::int32_t value;
  };
  // Fulfilled and possible preferences by where the two documents are:
  // both retrieved, one of them, neither.
  struct Counts {
    std::uint64_t ful_ret = 0, poss_ret = 0, ful_imp = 0, poss_imp = 0, poss_none = 0;
    void add(const Counts& other);
  };
  // One preference between two documents, for the measures over pairs.
  struct Pair {
    std::uint32_t low, high;  // document numbers, low < high
    bool fulfilled;
  };

  void judgement_groups(const std::vector<Measure>& measures, const Options& options, double* out);
  void preferences(const std::vector<Measure>& measures, double* out);
  // The preferences among the documents `members` of one group (indexes
  // into entries_), counted into `counts`, each also kept in pairs_ when
  // `keep`.
  void count(std::span<const std::uint32_t> members, Counts& counts, bool keep);
  bool retrieved(std::uint32_t doc) const { return rank_[doc] != kUnretrieved; }

  static constexpr std::uint64_t kUnretrieved = ~std::uint64_t{0};

  TextTable<std::uint32_t> keys_, docs_, groups_;
  std::vector<Entry> entries_;
  std::vector<std::uint64_t> rank_;  // per document number, 0-based
  std::vector<std::size_t> group_begin_;
  std::vector<std::uint32_t> order_, members_, nonrel_;
  std::vector<Pair> pairs_;
  std::vector<std::uint64_t> positions_, relevant_ranks_;
};

}  // namespace zovudaveviv::trec
