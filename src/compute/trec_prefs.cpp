// Reading of the judgement-group and preference formats, and their measures
// per query.
//
// Numeric contract: binary64.  Counts are exact integers converted to
// double before they divide; averages over groups and over document pairs
// sum their ratios in a fixed order (groups in order of first appearance,
// pairs by their documents' numbers) from 0.0 and divide once, so results
// do not depend on threads.
#include "trec_prefs.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zovudaveviv::trec {
namespace {

double d(std::uint64_t v) { return static_cast<double>(v); }

double ratio(std::uint64_t part, std::uint64_t whole) {
  return whole > 0 ? d(part) / d(whole) : 0.0;
}

// The stored id of a group's judgement.
void group_key(std::string& key, std::string_view group, std::string_view doc) {
  key.assign(group);
  key += ' ';
  key.append(doc);
}

}  // namespace

std::int32_t preference_key(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const auto magnitude = static_cast<std::int32_t>(bits & 0x7FFFFFFFu);
  return (bits >> 31) != 0 ? -magnitude : magnitude;
}

void GroupQrelsParser::parse_fields(const std::string_view* fields, std::size_t count) {
  if (count != 4) fail("expected 4 fields 'qid jg docid relevance', got " + std::to_string(count));
  std::int32_t relevance = 0;
  const std::errc read = parse_relevance(fields[3], relevance);
  if (read == std::errc::result_out_of_range) fail("relevance out of range " + shown(fields[3]));
  if (read != std::errc()) fail("relevance must be an integer, got " + shown(fields[3]));
  group_key(key_, fields[1], fields[2]);
  collection_.add_judgement(query_id(fields[0]), key_, relevance, line_);
}

void PrefsParser::parse_fields(const std::string_view* fields, std::size_t count) {
  if (count != 4) fail("expected 4 fields 'qid jg docid value', got " + std::to_string(count));
  double value = 0.0;
  const std::errc read = parse_score(fields[3], value);
  if (read == std::errc::result_out_of_range) fail("value out of range " + shown(fields[3]));
  if (read != std::errc()) fail("malformed value " + shown(fields[3]));
  if (!std::isfinite(value)) fail("non-finite value " + shown(fields[3]));
  const auto narrow = static_cast<float>(value);
  if (!std::isfinite(narrow)) fail("value out of range " + shown(fields[3]));
  group_key(key_, fields[1], fields[2]);
  collection_.add_judgement(query_id(fields[0]), key_, preference_key(narrow), line_);
}

void GroupScorer::Counts::add(const Counts& other) {
  ful_ret += other.ful_ret;
  poss_ret += other.poss_ret;
  ful_imp += other.ful_imp;
  poss_imp += other.poss_imp;
  poss_none += other.poss_none;
}

void GroupScorer::score(std::span<const std::string_view> ranked,
                        std::span<const GroupJudgement> judged,
                        const std::vector<Measure>& measures, const Options& options, double* out) {
  const bool grouped = options.format != kQrelsPrefsFormat;
  keys_.reset(judged.size());
  for (std::size_t k = 0; k < judged.size(); ++k)
    *keys_.insert(judged[k].key).first = static_cast<std::uint32_t>(k);
  docs_.reset(judged.size());
  groups_.reset(judged.size());
  entries_.clear();
  std::uint32_t doc_count = 0, group_count = 0;
  for (std::size_t k = 0; k < judged.size(); ++k) {
    const std::string_view key = judged[k].key;
    if (*keys_.find(key) != k) continue;
    std::string_view group, doc = key;
    if (grouped) {
      const std::size_t blank = key.find(' ');
      group = key.substr(0, blank);
      doc = key.substr(blank + 1);
    }
    const auto [g, known_group] = groups_.insert(group);
    if (!known_group) *g = group_count++;
    const auto [n, known_doc] = docs_.insert(doc);
    if (!known_doc) *n = doc_count++;
    entries_.push_back({*g, *n, judged[k].value});
  }
  rank_.assign(doc_count, kUnretrieved);
  for (std::size_t r = 0; r < ranked.size(); ++r) {
    const std::uint32_t* found = docs_.find(ranked[r]);
    if (found != nullptr) rank_[*found] = r;
  }
  // Each group's entries together, in input order.
  order_.resize(entries_.size());
  for (std::uint32_t e = 0; e < order_.size(); ++e) order_[e] = e;
  std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return entries_[a].group < entries_[b].group;
  });
  group_begin_.assign(group_count + 1, 0);
  for (const Entry& e : entries_) ++group_begin_[e.group + 1];
  for (std::uint32_t g = 0; g < group_count; ++g) group_begin_[g + 1] += group_begin_[g];

  if (options.format == kQrelsJgFormat) {
    judgement_groups(measures, options, out);
  } else {
    preferences(measures, out);
  }
}

void GroupScorer::judgement_groups(const std::vector<Measure>& measures, const Options& options,
                                   double* out) {
  const std::int64_t level = options.relevance_level;
  const std::size_t groups = group_begin_.size() - 1;
  std::fill(out, out + measures.size(), 0.0);
  for (std::size_t g = 0; g < groups; ++g) {
    // The retrieved documents of this group that count: its relevant ones,
    // and under -J every one it judges (>= 0), whose places then rank.
    std::uint64_t num_rel = 0;
    positions_.clear();
    for (std::size_t i = group_begin_[g]; i < group_begin_[g + 1]; ++i) {
      const Entry& e = entries_[order_[i]];
      const bool relevant = e.value >= level;
      if (relevant) ++num_rel;
      if (!retrieved(e.doc)) continue;
      if (relevant || (options.judged_only && e.value >= 0))
        positions_.push_back(rank_[e.doc] * 2 + (relevant ? 1 : 0));
    }
    std::sort(positions_.begin(), positions_.end());
    // The 1-based ranks of the relevant retrieved, in order.
    std::vector<std::uint64_t>& relevant_ranks = relevant_ranks_;
    relevant_ranks.clear();
    for (std::size_t t = 0; t < positions_.size(); ++t) {
      if ((positions_[t] & 1) == 0) continue;
      relevant_ranks.push_back(options.judged_only ? t + 1 : (positions_[t] >> 1) + 1);
    }
    const auto relevant_within = [&](std::uint64_t cut) {
      return static_cast<std::uint64_t>(
          std::upper_bound(relevant_ranks.begin(), relevant_ranks.end(), cut) -
          relevant_ranks.begin());
    };
    double ap = 0.0;
    for (std::size_t t = 0; t < relevant_ranks.size(); ++t) ap += d(t + 1) / d(relevant_ranks[t]);
    for (std::size_t m = 0; m < measures.size(); ++m) {
      const Measure& measure = measures[m];
      double value = 0.0;
      switch (measure.kind) {
        case MeasureKind::kMapAvgjg:
          if (num_rel > 0) value = ap / d(num_rel);
          break;
        case MeasureKind::kPAvgjg:
          value = d(relevant_within(measure.cutoff)) / d(measure.cutoff);
          break;
        case MeasureKind::kRprecMultAvgjg: {
          // Rprec_mult's rounding of the multiplied count.
          const auto cut = static_cast<std::uint64_t>(measure.params[0] * d(num_rel) + 0.9);
          if (cut > 0) value = d(relevant_within(cut)) / d(cut);
          break;
        }
        default: break;
      }
      out[m] += value;
    }
  }
  for (std::size_t m = 0; m < measures.size(); ++m) {
    if (measures[m].kind == MeasureKind::kNumQ) {
      out[m] = 1.0;
    } else if (groups > 0) {
      out[m] /= d(groups);
    }
  }
}

void GroupScorer::count(std::span<const std::uint32_t> members, Counts& counts, bool keep) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Entry& a = entries_[members[i]];
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      const Entry& b = entries_[members[j]];
      if (a.value == b.value) continue;  // equal values state no preference
      const Entry& better = a.value > b.value ? a : b;
      const Entry& worse = a.value > b.value ? b : a;
      const bool better_in = retrieved(better.doc), worse_in = retrieved(worse.doc);
      bool fulfilled = false;
      if (better_in && worse_in) {
        ++counts.poss_ret;
        fulfilled = rank_[better.doc] < rank_[worse.doc];
        counts.ful_ret += fulfilled ? 1 : 0;
      } else if (better_in || worse_in) {
        // Unretrieved documents rank below every retrieved one.
        ++counts.poss_imp;
        fulfilled = better_in;
        counts.ful_imp += fulfilled ? 1 : 0;
      } else {
        ++counts.poss_none;
      }
      if (keep) pairs_.push_back({std::min(a.doc, b.doc), std::max(a.doc, b.doc), fulfilled});
    }
  }
}

void GroupScorer::preferences(const std::vector<Measure>& measures, double* out) {
  bool want_pairs = false;
  for (const Measure& m : measures)
    want_pairs = want_pairs || m.kind == MeasureKind::kPrefsPair ||
                 m.kind == MeasureKind::kPrefsPairRet || m.kind == MeasureKind::kPrefsPairImp;
  // With one group every pair has one preference: the pair measures are
  // the simple ones, with no pair kept.
  const std::size_t groups = group_begin_.size() - 1;
  const bool keep_pairs = want_pairs && groups > 1;
  pairs_.clear();
  Counts total;
  // Sums of per-group ratios and how many groups each is over: all
  // preferences, retrieved, implied; then the same with R non-relevant.
  double group_sum[5] = {0, 0, 0, 0, 0};
  std::uint64_t group_n[5] = {0, 0, 0, 0, 0};
  const auto add_ratio = [&](int which, std::uint64_t ful, std::uint64_t poss) {
    if (poss == 0) return;
    group_sum[which] += d(ful) / d(poss);
    ++group_n[which];
  };
  for (std::size_t g = 0; g < groups; ++g) {
    const std::span<const std::uint32_t> members(order_.data() + group_begin_[g],
                                                 group_begin_[g + 1] - group_begin_[g]);
    Counts counts;
    count(members, counts, keep_pairs);
    total.add(counts);
    add_ratio(0, counts.ful_ret + counts.ful_imp,
              counts.poss_ret + counts.poss_imp + counts.poss_none);
    add_ratio(1, counts.ful_ret, counts.poss_ret);
    add_ratio(2, counts.ful_imp, counts.poss_imp);
    // The group cut to its relevant documents (value > 0) and as many
    // non-relevant ones, the best ranked (the unretrieved after the
    // retrieved, in input order).
    members_.clear();
    std::vector<std::uint32_t>& nonrel = nonrel_;
    nonrel.clear();
    for (const std::uint32_t e : members) {
      if (entries_[e].value > 0) {
        members_.push_back(e);
      } else {
        nonrel.push_back(e);
      }
    }
    std::stable_sort(nonrel.begin(), nonrel.end(), [&](std::uint32_t a, std::uint32_t b) {
      return rank_[entries_[a].doc] < rank_[entries_[b].doc];
    });
    const std::size_t relevant = members_.size();
    members_.insert(
        members_.end(), nonrel.begin(),
        nonrel.begin() + static_cast<std::ptrdiff_t>(std::min(relevant, nonrel.size())));
    Counts cut;
    count(members_, cut, false);
    add_ratio(3, cut.ful_ret + cut.ful_imp, cut.poss_ret + cut.poss_imp + cut.poss_none);
    add_ratio(4, cut.ful_ret, cut.poss_ret);
  }
  // Each pair of documents with a preference: the share of its preferences
  // (from every group) fulfilled, averaged over the pairs, all of them,
  // those both retrieved, those with one retrieved.
  double pair_sum[3] = {0, 0, 0};
  std::uint64_t pair_n[3] = {0, 0, 0};
  std::sort(pairs_.begin(), pairs_.end(), [](const Pair& a, const Pair& b) {
    return a.low != b.low ? a.low < b.low : a.high < b.high;
  });
  for (std::size_t i = 0; i < pairs_.size();) {
    std::size_t j = i;
    std::uint64_t fulfilled = 0;
    while (j < pairs_.size() && pairs_[j].low == pairs_[i].low && pairs_[j].high == pairs_[i].high)
      fulfilled += pairs_[j++].fulfilled ? 1 : 0;
    const double share = d(fulfilled) / d(j - i);
    const int in = (retrieved(pairs_[i].low) ? 1 : 0) + (retrieved(pairs_[i].high) ? 1 : 0);
    pair_sum[0] += share;
    ++pair_n[0];
    if (in == 2) {
      pair_sum[1] += share;
      ++pair_n[1];
    } else if (in == 1) {
      pair_sum[2] += share;
      ++pair_n[2];
    }
    i = j;
  }
  const auto mean = [](double sum, std::uint64_t n) { return n > 0 ? sum / d(n) : 0.0; };
  const std::uint64_t possible = total.poss_ret + total.poss_imp + total.poss_none;
  const std::uint64_t fulfilled = total.ful_ret + total.ful_imp;
  if (!keep_pairs) {
    // Sums of shares 0 or 1 are exact: the same bits as the pairs give.
    pair_sum[0] = d(fulfilled);
    pair_n[0] = possible;
    pair_sum[1] = d(total.ful_ret);
    pair_n[1] = total.poss_ret;
    pair_sum[2] = d(total.ful_imp);
    pair_n[2] = total.poss_imp;
  }
  for (std::size_t m = 0; m < measures.size(); ++m) {
    double value = 0.0;
    switch (measures[m].kind) {
      case MeasureKind::kNumQ: value = 1.0; break;
      case MeasureKind::kPrefsNumPrefsPoss: value = d(possible); break;
      case MeasureKind::kPrefsNumPrefsFul: value = d(fulfilled); break;
      case MeasureKind::kPrefsNumPrefsFulRet: value = d(total.ful_ret); break;
      case MeasureKind::kPrefsSimp: value = ratio(fulfilled, possible); break;
      case MeasureKind::kPrefsSimpRet: value = ratio(total.ful_ret, total.poss_ret); break;
      case MeasureKind::kPrefsSimpImp: value = ratio(total.ful_imp, total.poss_imp); break;
      case MeasureKind::kPrefsPair: value = mean(pair_sum[0], pair_n[0]); break;
      case MeasureKind::kPrefsPairRet: value = mean(pair_sum[1], pair_n[1]); break;
      case MeasureKind::kPrefsPairImp: value = mean(pair_sum[2], pair_n[2]); break;
      case MeasureKind::kPrefsAvgjg: value = mean(group_sum[0], group_n[0]); break;
      case MeasureKind::kPrefsAvgjgRet: value = mean(group_sum[1], group_n[1]); break;
      case MeasureKind::kPrefsAvgjgImp: value = mean(group_sum[2], group_n[2]); break;
      case MeasureKind::kPrefsAvgjgRnonrel: value = mean(group_sum[3], group_n[3]); break;
      case MeasureKind::kPrefsAvgjgRnonrelRet: value = mean(group_sum[4], group_n[4]); break;
      default: break;
    }
    out[m] = value;
  }
}

}  // namespace zovudaveviv::trec
