// TREC run and qrels reading, and trec_eval's measures per query.
//
// Numeric contract: binary64 throughout.  Each measure is computed as
// trec_eval computes it: counts converted to double before they divide, the
// average-precision and DCG sums accumulated in rank order, the ideal DCG in
// the order of the judgements sorted by gain.  Results agree with trec_eval
// (and pytrec_eval) to the last few bits.
#include "trec_eval.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <system_error>
#include <utility>

namespace zovudaveviv::trec {
namespace {

std::uint64_t hash_bytes(std::string_view text) {
  // Eight bytes at a time, each word mixed in by a multiply and a rotation;
  // ids are short, so the tail and the finaliser dominate.
  const std::uint64_t k = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = 0x243F6A8885A308D3ull ^ (text.size() * k);
  const char* p = text.data();
  std::size_t n = text.size();
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * k;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = (h ^ word) * k;
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

std::string shown(std::string_view text) {
  // Quoted like Python's repr of a plain string, cut when long.
  std::string out = "'";
  const std::size_t limit = 60;
  out.append(text.substr(0, limit));
  if (text.size() > limit) out += "...";
  out += "'";
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t code;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF)))
      return false;
    p += extra + 1;
  }
  return true;
}

template <typename T>
bool parse_integer(std::string_view text, T& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool parse_double(std::string_view text, double& value) {
  // As strtod: an optional sign, then a decimal or "inf"/"nan" (refused by
  // the caller as not finite).
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// Interner

std::uint32_t Interner::find(std::string_view text) const {
  if (slots_.empty()) return kAbsent;
  const std::uint64_t h = hash_bytes(text);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = slots_[slot];
    if (entry == 0) return kAbsent;
    const std::uint32_t id = entry - 1;
    if (hashes_[id] == tag && view(id) == text) return id;
  }
}

std::uint32_t Interner::intern(std::string_view text) {
  if ((size() + 1) * 4 > slots_.size() * 3) grow();
  const std::uint64_t h = hash_bytes(text);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = h & mask;
  for (;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = slots_[slot];
    if (entry == 0) break;
    const std::uint32_t id = entry - 1;
    if (hashes_[id] == tag && view(id) == text) return id;
  }
  const std::uint32_t id = size();
  if (id == kAbsent - 1) throw InputError{0, "more than 4294967293 distinct ids"};
  chars_.insert(chars_.end(), text.begin(), text.end());
  offsets_.push_back(chars_.size());
  hashes_.push_back(tag);
  slots_[slot] = id + 1;
  return id;
}

void Interner::grow() {
  std::vector<std::uint32_t> slots(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  const std::size_t mask = slots.size() - 1;
  for (std::uint32_t id = 0; id < size(); ++id) {
    // The low bits of the full hash choose the slot; recompute it.
    std::size_t slot = hash_bytes(view(id)) & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = id + 1;
  }
  slots_.swap(slots);
}

// ---------------------------------------------------------------------------
// Collection

void Collection::begin_run_query(std::uint32_t query) {
  stretches_.push_back({query, entries_.size(), entries_.size()});
}

void Collection::add_run_entry(std::uint32_t query, std::uint32_t doc, double score,
                               std::uint64_t line) {
  if (stretches_.empty() || stretches_.back().query != query) begin_run_query(query);
  entries_.push_back({doc, static_cast<std::uint32_t>(line), score});
  stretches_.back().end = entries_.size();
}

void Collection::add_judgement(std::uint32_t query, std::uint32_t doc, std::int32_t relevance,
                               std::uint64_t line) {
  judgements_.push_back({query, doc, relevance, static_cast<std::uint32_t>(line)});
}


// ---------------------------------------------------------------------------
// Reading text

void LineParser::fail(std::string message) const { throw InputError{line_, std::move(message)}; }

std::uint32_t LineParser::query_id(std::string_view text) {
  // Lines of one query usually come together: one comparison instead of a
  // lookup.
  if (last_query_id_ != Interner::kAbsent && text == last_query_) return last_query_id_;
  std::uint32_t id = collection_.queries.find(text);
  if (id == Interner::kAbsent) {
    if (!valid_utf8(text)) fail("query id is not UTF-8 text");
    id = collection_.queries.intern(text);
  }
  last_query_.assign(text);
  last_query_id_ = id;
  return id;
}

void LineParser::parse_line(std::string_view line) {
  ++line_;
  if (line_ > std::numeric_limits<std::uint32_t>::max())
    fail("more than 4294967295 lines");
  std::string_view fields[8];
  std::size_t count = 0;
  const char* p = line.data();
  const char* end = p + line.size();
  while (true) {
    while (p < end && is_blank(*p)) ++p;
    if (p == end) break;
    const char* start = p;
    while (p < end && !is_blank(*p)) ++p;
    if (count < 8) fields[count] = std::string_view(start, static_cast<std::size_t>(p - start));
    ++count;
  }
  if (count == 0 || fields[0].front() == '#') return;
  parse_fields(fields, count);
  ++records_;
}

void LineParser::feed(std::string_view chunk) {
  std::size_t start = 0;
  if (!pending_.empty()) {
    const std::size_t newline = chunk.find('\n');
    if (newline == std::string_view::npos) {
      pending_.append(chunk);
      return;
    }
    pending_.append(chunk.substr(0, newline));
    parse_line(pending_);
    pending_.clear();
    start = newline + 1;
  }
  const char* data = chunk.data();
  while (start < chunk.size()) {
    const void* found = std::memchr(data + start, '\n', chunk.size() - start);
    if (found == nullptr) {
      pending_.assign(data + start, chunk.size() - start);
      return;
    }
    const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    parse_line(std::string_view(data + start, newline - start));
    start = newline + 1;
  }
}

void LineParser::finish() {
  if (!pending_.empty()) {
    std::string last;
    last.swap(pending_);
    parse_line(last);
  }
}

void RunParser::parse_fields(const std::string_view* fields, std::size_t count) {
  if (count != 6)
    fail("expected 6 fields 'qid Q0 docid rank score tag', got " + std::to_string(count));
  long long rank;
  if (!parse_integer(fields[3], rank)) fail("malformed rank " + shown(fields[3]));
  double score;
  if (!parse_double(fields[4], score)) fail("malformed score " + shown(fields[4]));
  if (!std::isfinite(score)) fail("non-finite score " + shown(fields[4]));
  const std::uint32_t query = query_id(fields[0]);
  collection_.add_run_entry(query, collection_.docs.intern(fields[2]), score, line_);
}

void QrelsParser::parse_fields(const std::string_view* fields, std::size_t count) {
  if (count != 4)
    fail("expected 4 fields 'qid 0 docid relevance', got " + std::to_string(count));
  std::int32_t relevance;
  if (!parse_integer(fields[3], relevance)) {
    long long wide;
    if (parse_integer(fields[3], wide)) fail("relevance out of range " + shown(fields[3]));
    fail("relevance must be an integer, got " + shown(fields[3]));
  }
  const std::uint32_t query = query_id(fields[0]);
  collection_.add_judgement(query, collection_.docs.intern(fields[2]), relevance, line_);
}

// ---------------------------------------------------------------------------
// Evaluation

namespace {

// Open addressing from document id to a value, emptied in O(1) by bumping a
// generation stamp.
class DocTable {
 public:
  void reset(std::size_t expected) {
    std::size_t want = 16;
    while (want < expected * 2) want *= 2;
    if (want > slots_.size()) {
      slots_.assign(want, Slot{0, 0, 0});
      generation_ = 0;
    }
    mask_ = want - 1;
    if (++generation_ == 0) {
      std::fill(slots_.begin(), slots_.end(), Slot{0, 0, 0});
      generation_ = 1;
    }
  }
  // The value slot of `doc`, and whether it was there already.
  std::pair<std::uint32_t*, bool> insert(std::uint32_t doc) {
    for (std::size_t slot = mix(doc) & mask_;; slot = (slot + 1) & mask_) {
      Slot& s = slots_[slot];
      if (s.generation != generation_) {
        s = Slot{generation_, doc, 0};
        return {&s.value, false};
      }
      if (s.doc == doc) return {&s.value, true};
    }
  }
  const std::uint32_t* find(std::uint32_t doc) const {
    for (std::size_t slot = mix(doc) & mask_;; slot = (slot + 1) & mask_) {
      const Slot& s = slots_[slot];
      if (s.generation != generation_) return nullptr;
      if (s.doc == doc) return &s.value;
    }
  }

 private:
  static std::size_t mix(std::uint32_t doc) {
    return static_cast<std::size_t>((doc * 0x9E3779B97F4A7C15ull) >> 20);
  }
  struct Slot {
    std::uint32_t generation;
    std::uint32_t doc;
    std::uint32_t value;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::uint32_t generation_ = 0;
};

struct Ranked {
  double score;
  std::uint32_t doc;
  std::uint32_t entry;
};

class QueryScorer {
 public:
  QueryScorer(const Collection& collection, const std::vector<Measure>& measures,
              std::int64_t relevance_level)
      : c_(collection), measures_(measures), level_(relevance_level) {}

  // Gathers the query's ranking from its stretches and checks that no
  // document appears twice.
  void gather(std::uint32_t query, const std::vector<std::size_t>& stretches) {
    ranked_.clear();
    std::size_t total = 0;
    for (std::size_t s : stretches) total += c_.stretches()[s].end - c_.stretches()[s].begin;
    seen_.reset(total);
    for (std::size_t s : stretches) {
      const Collection::Stretch& stretch = c_.stretches()[s];
      for (std::size_t i = stretch.begin; i < stretch.end; ++i) {
        const RunEntry& e = c_.entries()[i];
        auto [slot, present] = seen_.insert(e.doc);
        if (present) duplicate(query, c_.entries()[*slot], e);
        *slot = static_cast<std::uint32_t>(i);
        ranked_.push_back({e.score, e.doc, static_cast<std::uint32_t>(i)});
      }
    }
  }

  // Scores the gathered ranking against `judged` (indices of the query's
  // judgements in input order) into `out`.
  void score(const std::uint32_t* judged, std::size_t judged_count, double* out) {
    // The judgements of the query, the last of a document's winning.
    rels_.reset(judged_count);
    for (std::size_t j = 0; j < judged_count; ++j) {
      const Judgement& jd = c_.judgements()[judged[j]];
      *rels_.insert(jd.doc).first = static_cast<std::uint32_t>(jd.relevance);
    }
    gains_.clear();
    std::uint64_t num_rel = 0;
    judged_seen_.reset(judged_count);
    for (std::size_t j = 0; j < judged_count; ++j) {
      const Judgement& jd = c_.judgements()[judged[j]];
      if (judged_seen_.insert(jd.doc).second) continue;
      const auto relevance = static_cast<std::int32_t>(*rels_.find(jd.doc));
      if (relevance >= level_) ++num_rel;
      if (relevance > 0) gains_.push_back(relevance);
    }
    std::sort(gains_.begin(), gains_.end(), std::greater<>());

    const Interner& docs = c_.docs;
    std::sort(ranked_.begin(), ranked_.end(), [&docs](const Ranked& a, const Ranked& b) {
      if (a.score != b.score) return a.score > b.score;
      return docs.view(a.doc) > docs.view(b.doc);
    });

    // Running sums over the ranking: relevant so far, average-precision sum
    // and DCG, for every prefix length 0..n.
    const std::size_t n = ranked_.size();
    rel_count_.assign(n + 1, 0);
    ap_sum_.assign(n + 1, 0.0);
    dcg_.assign(n + 1, 0.0);
    std::size_t first_relevant = 0;  // 1-based rank, 0 when none
    std::uint64_t relevant = 0;
    double ap = 0.0, dcg = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t* found = rels_.find(ranked_[i].doc);
      if (found != nullptr) {
        const auto relevance = static_cast<std::int32_t>(*found);
        if (relevance >= level_) {
          ++relevant;
          ap += static_cast<double>(relevant) / static_cast<double>(i + 1);
          if (first_relevant == 0) first_relevant = i + 1;
        }
        if (relevance > 0) dcg += relevance / std::log2(static_cast<double>(i + 2));
      }
      rel_count_[i + 1] = relevant;
      ap_sum_[i + 1] = ap;
      dcg_[i + 1] = dcg;
    }
    ideal_.assign(gains_.size() + 1, 0.0);
    double ideal = 0.0;
    for (std::size_t i = 0; i < gains_.size(); ++i) {
      ideal += gains_[i] / std::log2(static_cast<double>(i + 2));
      ideal_[i + 1] = ideal;
    }

    const auto d = [](std::uint64_t v) { return static_cast<double>(v); };
    for (std::size_t m = 0; m < measures_.size(); ++m) {
      const std::uint64_t k = measures_[m].cutoff;
      const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
      double value = 0.0;
      switch (measures_[m].kind) {
        case MeasureKind::kNumQ: value = 1.0; break;
        case MeasureKind::kNumRet: value = d(n); break;
        case MeasureKind::kNumRel: value = d(num_rel); break;
        case MeasureKind::kNumRelRet: value = d(relevant); break;
        case MeasureKind::kMap:
          if (num_rel > 0) value = ap_sum_[n] / d(num_rel);
          break;
        case MeasureKind::kMapCut:
          if (num_rel > 0) value = ap_sum_[at] / d(num_rel);
          break;
        case MeasureKind::kRprec:
          if (num_rel > 0)
            value = d(rel_count_[std::min<std::uint64_t>(num_rel, n)]) / d(num_rel);
          break;
        case MeasureKind::kRecipRank:
          if (first_relevant > 0) value = 1.0 / d(first_relevant);
          break;
        case MeasureKind::kRecipRankCut:
          if (first_relevant > 0 && first_relevant <= k) value = 1.0 / d(first_relevant);
          break;
        case MeasureKind::kPrecision: value = d(rel_count_[at]) / d(k); break;
        case MeasureKind::kRecall:
          if (num_rel > 0) value = d(rel_count_[at]) / d(num_rel);
          break;
        case MeasureKind::kSuccess: value = rel_count_[at] > 0 ? 1.0 : 0.0; break;
        case MeasureKind::kNdcg:
          if (ideal > 0.0) value = dcg_[n] / ideal;
          break;
        case MeasureKind::kNdcgCut: {
          const double best =
              ideal_[static_cast<std::size_t>(std::min<std::uint64_t>(k, gains_.size()))];
          if (best > 0.0) value = dcg_[at] / best;
          break;
        }
      }
      out[m] = value;
    }
  }

 private:
  [[noreturn]] void duplicate(std::uint32_t query, const RunEntry& first, const RunEntry& again) {
    std::string message = "document " + shown(c_.docs.view(again.doc)) +
                          " listed again for query " + shown(c_.queries.view(query));
    if (first.line != 0) message += " (first at line " + std::to_string(first.line) + ")";
    throw InputError{again.line, std::move(message)};
  }

  const Collection& c_;
  const std::vector<Measure>& measures_;
  std::int64_t level_;
  std::vector<Ranked> ranked_;
  DocTable seen_, rels_, judged_seen_;
  std::vector<std::int32_t> gains_;
  std::vector<std::uint64_t> rel_count_;
  std::vector<double> ap_sum_, dcg_, ideal_;
};

}  // namespace

Evaluation evaluate(const Collection& collection, const std::vector<Measure>& measures,
                    std::int64_t relevance_level, bool complete, Progress progress,
                    void* context, bool& stopped) {
  stopped = false;
  const std::size_t queries = collection.queries.size();

  // Each query's stretches of the run, and its judgements in input order.
  std::vector<std::uint32_t> stretch_count(queries, 0);
  for (const auto& s : collection.stretches()) ++stretch_count[s.query];
  std::vector<std::size_t> stretch_begin(queries + 1, 0);
  for (std::size_t q = 0; q < queries; ++q) stretch_begin[q + 1] = stretch_begin[q] + stretch_count[q];
  std::vector<std::size_t> stretch_order(collection.stretches().size());
  {
    std::vector<std::size_t> next(stretch_begin.begin(), stretch_begin.end() - 1);
    for (std::size_t s = 0; s < collection.stretches().size(); ++s)
      stretch_order[next[collection.stretches()[s].query]++] = s;
  }
  std::vector<std::size_t> judged_begin(queries + 1, 0);
  for (const auto& j : collection.judgements()) ++judged_begin[j.query + 1];
  for (std::size_t q = 0; q < queries; ++q) judged_begin[q + 1] += judged_begin[q];
  std::vector<std::uint32_t> judged_order(collection.judgements().size());
  {
    std::vector<std::size_t> next(judged_begin.begin(), judged_begin.end() - 1);
    for (std::size_t j = 0; j < collection.judgements().size(); ++j)
      judged_order[next[collection.judgements()[j].query]++] = static_cast<std::uint32_t>(j);
  }
  std::vector<bool> judged(queries, false);
  for (std::size_t q = 0; q < queries; ++q) judged[q] = judged_begin[q + 1] > judged_begin[q];

  Evaluation result;
  for (std::uint32_t q = 0; q < queries; ++q) {
    const bool in_run = stretch_count[q] > 0;
    if (judged[q] && (in_run || complete)) result.queries.push_back(q);
  }
  const Interner& names = collection.queries;
  std::sort(result.queries.begin(), result.queries.end(),
            [&names](std::uint32_t a, std::uint32_t b) { return names.view(a) < names.view(b); });
  result.values.assign(result.queries.size() * measures.size(), 0.0);

  QueryScorer scorer(collection, measures, relevance_level);
  std::vector<std::size_t> stretches;
  const auto stretches_of = [&](std::uint32_t q) {
    stretches.assign(stretch_order.begin() + static_cast<std::ptrdiff_t>(stretch_begin[q]),
                     stretch_order.begin() + static_cast<std::ptrdiff_t>(stretch_begin[q + 1]));
  };
  // Every run query is checked for documents listed twice, evaluated or
  // not: the evaluated ones while they are scored, then the others.
  std::size_t total = result.queries.size();
  for (std::uint32_t q = 0; q < queries; ++q) total += stretch_count[q] > 0 && !judged[q];
  std::size_t done = 0;
  const auto tick = [&]() {
    ++done;
    if (progress != nullptr && (done & 255) == 0 && !progress(context, done, total)) {
      stopped = true;
      return false;
    }
    return true;
  };
  for (std::size_t row = 0; row < result.queries.size(); ++row) {
    const std::uint32_t q = result.queries[row];
    stretches_of(q);
    scorer.gather(q, stretches);
    scorer.score(judged_order.data() + judged_begin[q], judged_begin[q + 1] - judged_begin[q],
                 result.values.data() + row * measures.size());
    if (!tick()) return Evaluation{};
  }
  for (std::uint32_t q = 0; q < queries; ++q) {
    if (stretch_count[q] == 0 || judged[q]) continue;
    stretches_of(q);
    scorer.gather(q, stretches);
    if (!tick()) return Evaluation{};
  }
  if (progress != nullptr && !progress(context, total, total)) {
    stopped = true;
    return Evaluation{};
  }
  return result;
}

}  // namespace zovudaveviv::trec
