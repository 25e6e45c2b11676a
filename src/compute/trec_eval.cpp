// TREC run and qrels reading, and trec_eval's measures per query.
//
// Numeric contract: binary64 throughout.  Each measure is computed as
// trec_eval computes it: counts converted to double before they divide, the
// average-precision and DCG sums accumulated in rank order, the ideal DCG in
// the order of the judgements sorted by gain, so results agree with
// trec_eval's (and pytrec_eval's) to within a few units in the last place.
#include "trec_eval.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <span>
#include <tuple>
#include <utility>

#include "fault.h"
#include "thread_pool.h"
#include "thresholds.h"
#include "trec_prefs.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zovudaveviv::trec {

std::string shown(std::string_view text) {
  // Quoted like Python's repr of a plain string, cut when long.
  std::string out = "'";
  const std::size_t limit = 60;
  out.append(text.substr(0, limit));
  if (text.size() > limit) out += "...";
  out += "'";
  return out;
}

namespace {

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

// Drops the one '+' that strtod and strtol allow before the digits; false
// when a second sign follows it.
bool drop_plus(std::string_view& text) {
  if (text.empty() || text.front() != '+') return true;
  text.remove_prefix(1);
  return text.empty() || (text.front() != '+' && text.front() != '-');
}

// The whole field as a number (as from_chars reads it, after an optional
// '+'): std::errc() on success, result_out_of_range for a number too large,
// invalid_argument otherwise.
template <typename T>
std::errc parse_number(std::string_view text, T& value) {
  if (!drop_plus(text) || text.empty()) return std::errc::invalid_argument;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return error;
  return end == text.data() + text.size() ? std::errc() : std::errc::invalid_argument;
}

// An integer as strtol would take it, whatever its size: an optional sign
// and one or more digits.
bool integer_text(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whether a number that from_chars found out of range is too small rather
// than too large: the place of its leading digit (in its base) plus its
// exponent is below zero.  Only the sign of that sum matters, and out of
// range it is far from zero, so the digits need not be read exactly.
bool underflows(std::string_view text, bool hex) {
  const std::size_t mark = text.find_first_of(hex ? "pP" : "eE");
  const std::string_view digits = text.substr(0, mark);
  long long place = 0;
  const std::size_t point = digits.find('.');
  const std::string_view whole = digits.substr(0, point);
  const std::size_t lead = whole.find_first_not_of('0');
  if (lead != std::string_view::npos) {
    place = static_cast<long long>(whole.size() - lead);
  } else if (point != std::string_view::npos) {
    const std::string_view fraction = digits.substr(point + 1);
    const std::size_t first = fraction.find_first_not_of('0');
    place = first == std::string_view::npos ? 0 : -static_cast<long long>(first);
  }
  if (mark == std::string_view::npos) return place <= 0;
  std::string_view exponent = text.substr(mark + 1);
  const bool negative = !exponent.empty() && exponent.front() == '-';
  if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+'))
    exponent.remove_prefix(1);
  long long power = 0;
  if (std::from_chars(exponent.data(), exponent.data() + exponent.size(), power).ec ==
      std::errc::result_out_of_range)
    return negative;
  // In digits of the base: a binary exponent counts 4 to a hex digit.
  if (hex) place *= 4;
  return place + (negative ? -power : power) <= 0;
}

}  // namespace

std::errc parse_relevance(std::string_view text, std::int32_t& value) {
  return parse_number(text, value);
}

std::errc parse_score(std::string_view text, double& value) {
  if (!drop_plus(text) || text.empty()) return std::errc::invalid_argument;
  const bool negative = text.front() == '-';
  std::string_view body = text.substr(negative ? 1 : 0);
  const bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex) {
    body.remove_prefix(2);
    // from_chars would take a second sign here; strtod does not.
    if (body.front() == '-' || body.front() == '+') return std::errc::invalid_argument;
  }
  const std::string_view read = hex ? body : text;
  const auto [end, error] =
      std::from_chars(read.data(), read.data() + read.size(), value,
                      hex ? std::chars_format::hex : std::chars_format::general);
  if (error == std::errc::invalid_argument || end != read.data() + read.size())
    return std::errc::invalid_argument;
  if (error == std::errc::result_out_of_range) {
    if (!underflows(body, hex)) return error;
    value = 0.0;
  }
  if (hex && negative)
    value = -value;
  else if (negative && value == 0.0)
    value = -0.0;
  return std::errc();
}

namespace {

// Lines are numbered in 32 bits.
constexpr std::uint64_t kMaxLines = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kTooManyLines = "more than 4294967295 lines";

// What a line of the other format shows: the order of the two files.
constexpr const char* kOrder = "; the order is QRELS RUN";

std::uint64_t record_line(const RunEntry& e) { return e.line; }
std::uint64_t record_line(const Judgement& j) { return j.line; }

}  // namespace

// ---------------------------------------------------------------------------
// Interner

std::uint32_t Interner::find(std::string_view text) const {
  const std::uint64_t h = hash_bytes(text);
  const Slot* slot = slots_.find(h, [&](const Slot& s) { return same(s, h, text); });
  return slot == nullptr ? kAbsent : slot->id_plus_one - 1;
}

std::uint32_t Interner::intern(std::string_view text) {
  const std::uint64_t h = hash_bytes(text);
  const auto [slot, present] =
      slots_.insert_growing(h, [&](const Slot& s) { return same(s, h, text); });
  if (present) return slot->id_plus_one - 1;
  const std::uint32_t id = size();
  if (id >= kAbsent - 1) throw InputError{0, "more than 4294967293 distinct query ids"};
  chars_.insert(chars_.end(), text.begin(), text.end());
  offsets_.push_back(chars_.size());
  *slot = Slot{h, id + 1};
  return id;
}

// ---------------------------------------------------------------------------
// Records

template <typename Record>
void Records<Record>::Block::hold(std::size_t length) {
  if (capacity >= length) return;
  auto longer = std::make_unique_for_overwrite<Record[]>(length);
  std::copy(records.get(), records.get() + used, longer.get());
  records = std::move(longer);
  capacity = length;
}

template <typename Record>
void Records<Record>::reserve(std::size_t records, std::size_t bytes) {
  for (std::size_t begin = 0; begin < records; begin += kBlock) {
    const std::size_t count = std::min(kBlock, records - begin);
    Block block;
    block.hold(count);
    block.bytes.reserve(bytes / records * count + bytes % records + 64);
    blocks_.push_back(std::move(block));
  }
}

template <typename Record>
void Records<Record>::add(Record record, std::string_view doc) {
  if ((size_ >> kShift) == blocks_.size()) {
    Block block;
    // Blocks hold ids of similar lengths: start at the last one's size, so
    // that the bytes are rarely moved.
    if (!blocks_.empty()) block.bytes.reserve(blocks_.back().bytes.size() + 64);
    blocks_.push_back(std::move(block));
  }
  Block& block = blocks_[size_ >> kShift];
  if (block.used == block.capacity) {
    // A run that fills one block is likely to fill the next.
    const std::size_t length = block.capacity != 0  ? 2 * block.capacity
                               : blocks_.size() > 1 ? kBlock
                                                    : kFirstCapacity;
    block.hold(std::min(kBlock, length));
  }
  if (block.bytes.size() + doc.size() > std::numeric_limits<std::uint32_t>::max())
    throw InputError{record_line(record), "document ids too long"};
  record.offset = static_cast<std::uint32_t>(block.bytes.size());
  block.bytes.insert(block.bytes.end(), doc.begin(), doc.end());
  block.records[block.used++] = record;
  ++size_;
}

template <typename Record>
template <typename Adjust>
void Records<Record>::append(std::span<const Records* const> pieces, Adjust adjust,
                             unsigned threads) {
  // Where each piece starts in this collection.
  std::vector<std::size_t> starts{size_};
  for (const Records* piece : pieces) starts.push_back(starts.back() + piece->size_);
  const std::size_t first = size_, total = starts.back();
  if (total == first) return;
  // A block's ids are offsets into that block's own bytes, so blocks fill
  // independently: one task each, its records from one piece or more.
  const std::size_t first_block = first >> kShift;
  while (blocks_.size() << kShift < total) blocks_.emplace_back();
  const auto range = [&](std::size_t task) {
    const std::size_t begin = std::max(first, (first_block + task) << kShift);
    const std::size_t end = std::min(total, (first_block + task + 1) << kShift);
    const auto k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) -
                                            starts.begin() - 1);
    return std::tuple(begin, end, k);
  };
  // Each block's bytes are counted on the workers but allocated here: what
  // a worker allocates stays in an allocator arena of its thread, where it
  // is kept from the system after it is freed and cannot be reused for
  // what the calling thread makes next.
  const std::size_t tasks = blocks_.size() - first_block;
  std::vector<std::size_t> block_bytes(tasks);
  const TaskBody count = [&](std::size_t task, std::size_t) {
    const auto [begin, end, k] = range(task);
    std::size_t bytes = blocks_[first_block + task].bytes.size();
    for (std::size_t g = begin, p = k; g < end; ++g) {
      while (g >= starts[p + 1]) ++p;
      bytes += pieces[p]->doc(g - starts[p]).size();
    }
    block_bytes[task] = bytes;
  };
  const TaskBody body = [&](std::size_t task, std::size_t) {
    Block& block = blocks_[first_block + task];
    auto [begin, end, k] = range(task);
    for (std::size_t g = begin; g < end; ++g) {
      while (g >= starts[k + 1]) ++k;
      const std::size_t i = g - starts[k];
      Record record = (*pieces[k])[i];
      adjust(record, k);
      const std::string_view doc = pieces[k]->doc(i);
      if (block.bytes.size() + doc.size() > std::numeric_limits<std::uint32_t>::max())
        throw InputError{record_line(record), "document ids too long"};
      record.offset = static_cast<std::uint32_t>(block.bytes.size());
      block.bytes.insert(block.bytes.end(), doc.begin(), doc.end());
      block.records[g & (kBlock - 1)] = record;
    }
    block.used = end - (((first_block + task)) << kShift);
  };
  const std::size_t kept_used = blocks_[first_block].used;
  const std::size_t kept_bytes = blocks_[first_block].bytes.size();
  try {
    for (std::size_t b = first_block; b < blocks_.size(); ++b)
      blocks_[b].hold(std::min(kBlock, total - (b << kShift)));
    run_tasks(workers_for(threads, tasks), tasks, count);
    for (std::size_t task = 0; task < tasks; ++task)
      blocks_[first_block + task].bytes.reserve(block_bytes[task]);
    run_tasks(workers_for(threads, tasks), tasks, body, {}, kLookInInterval,
              FirstFailure::kInTaskOrder);
  } catch (...) {
    // Nothing appended: the blocks opened here go, the last one before
    // keeps what it had.
    blocks_.resize(first_block + ((first & (kBlock - 1)) != 0 ? 1 : 0));
    if (blocks_.size() > first_block) {
      blocks_[first_block].used = kept_used;
      blocks_[first_block].bytes.resize(kept_bytes);
    }
    throw;
  }
  size_ = total;
}

template class Records<RunEntry>;
template class Records<Judgement>;

// ---------------------------------------------------------------------------
// Collection

void Collection::copy_judgements(const Collection& judged) {
  for (std::uint32_t q = 0; q < judged.queries.size(); ++q) queries.intern(judged.queries.view(q));
  const Records<Judgement>& from = judged.judgements();
  for (std::size_t j = 0; j < from.size(); ++j) judgements_.add(from[j], from.doc(j));
}

void Collection::begin_run_query(std::uint32_t query) {
  stretches_.push_back({query, entries_.size(), entries_.size()});
}

void Collection::add_run_entry(std::uint32_t query, std::string_view doc, double score,
                               std::uint64_t line) {
  if (stretches_.empty() || stretches_.back().query != query) begin_run_query(query);
  if (binary32_scores) score = static_cast<double>(static_cast<float>(score));
  entries_.add({score, static_cast<std::uint32_t>(line), 0}, doc);
  stretches_.back().end = entries_.size();
}

void Collection::add_judgement(std::uint32_t query, std::string_view doc, std::int32_t relevance,
                               std::uint64_t line) {
  judgements_.add({query, relevance, static_cast<std::uint32_t>(line), 0}, doc);
}

void Collection::append(std::span<const Collection* const> pieces,
                        std::span<const std::uint64_t> lines_before, unsigned threads) {
  std::vector<std::vector<std::uint32_t>> ids(pieces.size());
  std::vector<const Records<RunEntry>*> entries;
  std::vector<const Records<Judgement>*> judgements;
  std::size_t first = entries_.size();
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Collection& piece = *pieces[k];
    for (std::uint32_t q = 0; q < piece.queries.size(); ++q)
      ids[k].push_back(queries.intern(piece.queries.view(q)));
    for (const Stretch& s : piece.stretches_) {
      const std::uint32_t query = ids[k][s.query];
      if (stretches_.empty() || stretches_.back().query != query)
        stretches_.push_back({query, first + s.begin, first + s.begin});
      stretches_.back().end = first + s.end;
    }
    first += piece.entries_.size();
    entries.push_back(&piece.entries_);
    judgements.push_back(&piece.judgements_);
  }
  entries_.append(
      std::span<const Records<RunEntry>* const>(entries),
      [&](RunEntry& e, std::size_t k) { e.line += static_cast<std::uint32_t>(lines_before[k]); },
      threads);
  judgements_.append(
      std::span<const Records<Judgement>* const>(judgements),
      [&](Judgement& j, std::size_t k) {
        j.line += static_cast<std::uint32_t>(lines_before[k]);
        j.query = ids[k][j.query];
      },
      threads);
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
  if (line_ > kMaxLines) fail(kTooManyLines);
  if (line_ == 1 && opens_text_ && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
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
    const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    parse_line(std::string_view(data + start, newline - start));
    start = newline + 1;
  }
}

void LineParser::follow(std::uint64_t lines, std::uint64_t records) {
  opens_text_ = false;
  if (line_ + lines > kMaxLines) {
    line_ = kMaxLines + 1;
    fail(kTooManyLines);
  }
  line_ += lines;
  records_ += records;
}

void LineParser::finish() {
  if (!pending_.empty()) {
    std::string last;
    last.swap(pending_);
    parse_line(last);
  }
}

void RunParser::parse_fields(const std::string_view* fields, std::size_t count) {
  if (count < 6)
    fail("expected 6 fields 'qid Q0 docid rank score tag', got " + std::to_string(count) +
         (count == 4 ? std::string(": this looks like qrels") + kOrder : std::string()));
  if (!integer_text(fields[3])) fail("malformed rank " + shown(fields[3]));
  double score;
  const std::errc read = parse_score(fields[4], score);
  if (read == std::errc::result_out_of_range) fail("score out of range " + shown(fields[4]));
  if (read != std::errc()) fail("malformed score " + shown(fields[4]));
  // from_chars reads "inf" and "nan" as strtod does.
  if (!std::isfinite(score)) fail("non-finite score " + shown(fields[4]));
  collection_.add_run_entry(query_id(fields[0]), fields[2], score, line_);
}

void QrelsParser::parse_fields(const std::string_view* fields, std::size_t count) {
  if (count != 4)
    fail("expected 4 fields 'qid 0 docid relevance', got " + std::to_string(count) +
         (count >= 6 ? std::string(": this looks like a run") + kOrder : std::string()));
  std::int32_t relevance;
  const std::errc read = parse_relevance(fields[3], relevance);
  if (read == std::errc::result_out_of_range) fail("relevance out of range " + shown(fields[3]));
  if (read != std::errc()) fail("relevance must be an integer, got " + shown(fields[3]));
  collection_.add_judgement(query_id(fields[0]), fields[2], relevance, line_);
}

// ---------------------------------------------------------------------------
// Reading text in parallel

TextReader::TextReader(LineParser& parser, MakeParser make, unsigned threads)
    : parser_(parser),
      make_(make),
      threads_(threads == 0 ? 1 : threads),
      target_(std::min(threads_ * kParseBytesPerThread, kParseBatchAtMost)) {}

void TextReader::add(std::string_view chunk) { batch_.append(chunk); }

void TextReader::parse() {
  const std::size_t last = batch_.rfind('\n');
  if (last == std::string::npos) return;
  const std::string_view text(batch_.data(), last + 1);
  const std::size_t count = workers_for(
      threads_,
      std::max<std::size_t>(1, (text.size() + kParsePieceAtLeast - 1) / kParsePieceAtLeast));
  // Pieces of about equal size, each ending with a newline.
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  for (std::size_t k = 1; k <= count && begin < text.size(); ++k) {
    std::size_t end = text.size();
    if (k < count) {
      const std::size_t from = std::max(begin, text.size() / count * k);
      end = from == 0 ? 0 : text.find('\n', from - 1) + 1;
    }
    if (end > begin) pieces.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  struct Piece {
    std::unique_ptr<Collection> collection;
    std::unique_ptr<LineParser> parser;
    bool failed = false;
    InputError error;
  };
  std::vector<Piece> parsed(pieces.size());
  // Lines counted on the workers, the pieces' storage made here.
  std::vector<std::size_t> newlines(pieces.size());
  run_tasks(pieces.size(), pieces.size(), [&](std::size_t k, std::size_t) {
    newlines[k] = static_cast<std::size_t>(std::count(pieces[k].begin(), pieces[k].end(), '\n'));
  });
  for (std::size_t k = 1; k < parsed.size(); ++k) {
    parsed[k].collection = std::make_unique<Collection>();
    parsed[k].collection->binary32_scores = parser_.collection().binary32_scores;
    parsed[k].parser = make_(*parsed[k].collection);
    parsed[k].parser->follow(0, 0);
    parsed[k].parser->reserve(newlines[k], pieces[k].size());
  }
  // Every piece is read whole even when an earlier one fails: which
  // fault wins is decided below, in text order.
  const TaskBody body = [&](std::size_t k, std::size_t) {
    try {
      (k == 0 ? parser_ : *parsed[k].parser).feed(pieces[k]);
    } catch (const InputError& e) {
      parsed[k].failed = true;
      parsed[k].error = e;
    }
  };
  run_tasks(parsed.size(), parsed.size(), body, {}, kLookInInterval, FirstFailure::kInTaskOrder);
  if (parsed[0].failed) throw parsed[0].error;
  // The pieces before the first that failed are appended (which may
  // fail first), then that one's fault is reported.
  std::vector<const Collection*> good;
  std::vector<std::uint64_t> lines_before;
  std::uint64_t lines = parser_.lines(), records = 0;
  std::size_t k = 1;
  for (; k < parsed.size() && !parsed[k].failed; ++k) {
    good.push_back(parsed[k].collection.get());
    lines_before.push_back(lines);
    lines += parsed[k].parser->lines();
    records += parsed[k].parser->records();
  }
  if (lines > kMaxLines) parser_.follow(lines - parser_.lines(), 0);
  parser_.collection().append(good, lines_before, threads_);
  parser_.follow(lines - parser_.lines(), records);
  if (k < parsed.size()) {
    InputError& error = parsed[k].error;
    // Lines past the last one numbered fail first, as they would when
    // read in one go.
    if (error.line != 0) parser_.follow(error.line, 0);
    if (error.line != 0) error.line += lines;
    throw error;
  }
  batch_.erase(0, text.size());
}

void TextReader::finish() {
  parse();
  parser_.feed(batch_);
  batch_.clear();
  parser_.finish();
}

// ---------------------------------------------------------------------------
// The measures

namespace {

constexpr double kTrecCutoffs[] = {5, 10, 15, 20, 30, 100, 200, 500, 1000};
constexpr double kSuccessCutoffs[] = {1, 5, 10};
constexpr double kRecallLevels[] = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0};
constexpr double kMultipliers[] = {0.2, 0.4, 0.6, 0.8, 1.0, 1.2, 1.4, 1.6, 1.8, 2.0};
// Gain of a relevant document retrieved, of a non-relevant one retrieved,
// of a relevant one missed and of a non-relevant one missed; a fifth value,
// when given, is the number of documents in the collection.
constexpr double kUtility[] = {1, -1, 0, 0};
constexpr double kBeta[] = {1};
// relstring's number of documents shown.
constexpr double kShown[] = {10};
// Rank-biased precision's persistence: the chance that a reader goes on to
// the next document.
constexpr double kPersistence[] = {0.8};
constexpr std::span<const double> kNothing;
constexpr std::uint64_t kLongMax = std::numeric_limits<std::int64_t>::max();

using K = MeasureKind;
using P = Params;
using S = Summary;
constexpr std::uint8_t kBoth = kOfficial | kAllTrec;
constexpr std::uint8_t kPrefs = kPrefsFormat | kQrelsPrefsFormat;

constexpr MeasureInfo kMeasures[] = {
    {"num_q", K::kNumQ, P::kNone, kNothing, S::kSum, kBoth, kEveryFormat},
    {"num_ret", K::kNumRet, P::kNone, kNothing, S::kSum, kBoth},
    {"num_rel", K::kNumRel, P::kNone, kNothing, S::kSum, kBoth},
    {"num_rel_ret", K::kNumRelRet, P::kNone, kNothing, S::kSum, kBoth},
    {"map", K::kMap, P::kNone, kNothing, S::kMean, kBoth},
    {"gm_map", K::kGmMap, P::kNone, kNothing, S::kGeometric, kBoth},
    {"Rprec", K::kRprec, P::kNone, kNothing, S::kMean, kBoth},
    {"bpref", K::kBpref, P::kNone, kNothing, S::kMean, kBoth},
    {"recip_rank", K::kRecipRank, P::kNone, kNothing, S::kMean, kBoth},
    {"recip_rank_cut", K::kRecipRankCut, P::kCutoffs, kTrecCutoffs, S::kMean, 0},
    {"iprec_at_recall", K::kIprecAtRecall, P::kLevels, kRecallLevels, S::kMean, kBoth},
    {"P", K::kPrecision, P::kCutoffs, kTrecCutoffs, S::kMean, kBoth},
    {"relstring", K::kRelstring, P::kValues, kShown, S::kText, 0},
    {"recall", K::kRecall, P::kCutoffs, kTrecCutoffs, S::kMean, kAllTrec},
    {"infAP", K::kInfAP, P::kNone, kNothing, S::kMean, kAllTrec},
    {"gm_bpref", K::kGmBpref, P::kNone, kNothing, S::kGeometric, kAllTrec},
    {"Rprec_mult", K::kRprecMult, P::kLevels, kMultipliers, S::kMean, kAllTrec},
    {"utility", K::kUtility, P::kValues, kUtility, S::kMean, kAllTrec},
    {"11pt_avg", K::k11ptAvg, P::kValues, kRecallLevels, S::kMean, kAllTrec},
    {"binG", K::kBinG, P::kNone, kNothing, S::kMean, kAllTrec},
    {"G", K::kG, P::kGains, kNothing, S::kMean, kAllTrec},
    {"ndcg", K::kNdcg, P::kGains, kNothing, S::kMean, kAllTrec},
    {"ndcg_rel", K::kNdcgRel, P::kNone, kNothing, S::kMean, kAllTrec},
    {"Rndcg", K::kRndcg, P::kGains, kNothing, S::kMean, kAllTrec},
    {"ndcg_cut", K::kNdcgCut, P::kCutoffs, kTrecCutoffs, S::kMean, kAllTrec},
    {"map_cut", K::kMapCut, P::kCutoffs, kTrecCutoffs, S::kMean, kAllTrec},
    {"relative_P", K::kRelativeP, P::kCutoffs, kTrecCutoffs, S::kMean, kAllTrec},
    {"success", K::kSuccess, P::kCutoffs, kSuccessCutoffs, S::kMean, kAllTrec},
    {"set_P", K::kSetP, P::kNone, kNothing, S::kMean, kAllTrec},
    {"set_relative_P", K::kSetRelativeP, P::kNone, kNothing, S::kMean, kAllTrec},
    {"set_recall", K::kSetRecall, P::kNone, kNothing, S::kMean, kAllTrec},
    {"set_map", K::kSetMap, P::kNone, kNothing, S::kMean, kAllTrec},
    {"set_F", K::kSetF, P::kValues, kBeta, S::kMean, kAllTrec},
    {"num_nonrel_judged_ret", K::kNumNonrelJudgedRet, P::kNone, kNothing, S::kSum, kAllTrec},
    {"rbp", K::kRbp, P::kValues, kPersistence, S::kMean, kAllTrec},
    {"rbp_resid", K::kRbpResid, P::kValues, kPersistence, S::kMean, kAllTrec},
    {"ndcg_p", K::kNdcgP, P::kGains, kNothing, S::kMean, 0},
    {"yaap", K::kYaap, P::kNone, kNothing, S::kMean, 0},
    // Preferences: read from prefs files or from qrels as preferences.
    {"prefs_num_prefs_poss", K::kPrefsNumPrefsPoss, P::kNone, kNothing, S::kSum, kBoth, kPrefs},
    {"prefs_num_prefs_ful", K::kPrefsNumPrefsFul, P::kNone, kNothing, S::kSum, kBoth, kPrefs},
    {"prefs_num_prefs_ful_ret", K::kPrefsNumPrefsFulRet, P::kNone, kNothing, S::kSum, kBoth,
     kPrefs},
    {"prefs_simp", K::kPrefsSimp, P::kNone, kNothing, S::kMean, kBoth, kPrefs},
    {"prefs_pair", K::kPrefsPair, P::kNone, kNothing, S::kMean, kBoth, kPrefs},
    {"prefs_avgjg", K::kPrefsAvgjg, P::kNone, kNothing, S::kMean, kBoth, kPrefs},
    {"prefs_avgjg_Rnonrel", K::kPrefsAvgjgRnonrel, P::kNone, kNothing, S::kMean, kBoth, kPrefs},
    {"prefs_simp_ret", K::kPrefsSimpRet, P::kNone, kNothing, S::kMean, kBoth, kPrefs},
    {"prefs_pair_ret", K::kPrefsPairRet, P::kNone, kNothing, S::kMean, kBoth, kPrefs},
    {"prefs_avgjg_ret", K::kPrefsAvgjgRet, P::kNone, kNothing, S::kMean, kBoth, kPrefs},
    {"prefs_avgjg_Rnonrel_ret", K::kPrefsAvgjgRnonrelRet, P::kNone, kNothing, S::kMean, kBoth,
     kPrefs},
    {"prefs_simp_imp", K::kPrefsSimpImp, P::kNone, kNothing, S::kMean, kBoth, kPrefs},
    {"prefs_pair_imp", K::kPrefsPairImp, P::kNone, kNothing, S::kMean, kBoth, kPrefs},
    {"prefs_avgjg_imp", K::kPrefsAvgjgImp, P::kNone, kNothing, S::kMean, kBoth, kPrefs},
    // Judgement groups: each measure per group, averaged over the query's.
    {"map_avgjg", K::kMapAvgjg, P::kNone, kNothing, S::kMean, kBoth, kQrelsJgFormat},
    {"Rprec_mult_avgjg", K::kRprecMultAvgjg, P::kLevels, kMultipliers, S::kMean, kBoth,
     kQrelsJgFormat},
    {"P_avgjg", K::kPAvgjg, P::kCutoffs, kTrecCutoffs, S::kMean, kBoth, kQrelsJgFormat},
};

}  // namespace

std::span<const MeasureInfo> measure_table() { return kMeasures; }

namespace {
constexpr std::pair<std::uint8_t, const char*> kFormats[] = {
    {kQrelsFormat, "qrels"},
    {kQrelsJgFormat, "qrels_jg"},
    {kPrefsFormat, "prefs"},
    {kQrelsPrefsFormat, "qrels_prefs"},
};
}  // namespace

std::uint8_t find_format(std::string_view name) {
  for (const auto& [format, known] : kFormats)
    if (name == known) return format;
  return 0;
}

const char* format_name(std::uint8_t format) {
  for (const auto& [known, name] : kFormats)
    if (format == known) return name;
  return "";
}

const MeasureInfo* find_measure(std::string_view name) {
  for (const MeasureInfo& info : kMeasures) {
    if (name == info.name) return &info;
  }
  return nullptr;
}

std::string unfit_parameters(const MeasureInfo& info, const Measure& measure) {
  const std::string name = info.name;
  for (double p : measure.params) {
    if (!std::isfinite(p)) return "measure " + name + " takes finite parameters";
  }
  const std::size_t count = measure.params.size();
  if ((info.kind == MeasureKind::kRbp || info.kind == MeasureKind::kRbpResid) && count == 1 &&
      !(measure.params[0] >= 0.0 && measure.params[0] <= 1.0))
    return "measure " + name + " takes a persistence from 0 to 1";
  if (info.kind == MeasureKind::kRelstring && count == 1 &&
      !(measure.params[0] >= 0.0 && measure.params[0] < 4294967296.0))
    return "measure " + name + " takes a number of documents of at least 0";
  switch (info.params) {
    case Params::kNone: return {};
    case Params::kCutoffs:
      return measure.cutoff == 0 ? "measure " + name + " needs a cutoff of at least 1" : "";
    case Params::kLevels:
      return count == 1 ? "" : "measure " + name + " takes one level per result";
    case Params::kValues:
      // 11pt_avg averages over any number of recall levels; utility may be
      // told the collection's size; the others take exactly as many values
      // as their defaults.
      if (info.kind == MeasureKind::k11ptAvg
              ? count > 0
              : count == info.defaults.size() ||
                    (info.kind == MeasureKind::kUtility && count == info.defaults.size() + 1))
        return {};
      return "measure " + name + " takes " +
             (info.kind == MeasureKind::k11ptAvg ? std::string("at least 1")
                                                 : std::to_string(info.defaults.size())) +
             " parameters, got " + std::to_string(count);
    case Params::kGains: return count % 2 == 0 ? "" : "measure " + name + " takes rel=gain pairs";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Evaluation

namespace {

// From the document ids of one query to a value; sized for that query and
// emptied before the next.
using DocTable = TextTable<std::uint32_t>;

struct Ranked {
  double score;
  std::string_view doc;
  std::size_t entry;
};

// What every query needs, built once: its stretches of the run and its
// judgements, each as a range of an index array.
struct Index {
  std::vector<std::size_t> stretch_begin, stretch_order;
  std::vector<std::size_t> judged_begin, judged_order;
  std::vector<std::size_t> run_size;

  explicit Index(const Collection& c) {
    const std::size_t queries = c.queries.size();
    const auto& stretches = c.stretches();
    stretch_begin.assign(queries + 1, 0);
    run_size.assign(queries, 0);
    for (const auto& s : stretches) {
      ++stretch_begin[s.query + 1];
      run_size[s.query] += s.end - s.begin;
    }
    for (std::size_t q = 0; q < queries; ++q) stretch_begin[q + 1] += stretch_begin[q];
    stretch_order.resize(stretches.size());
    std::vector<std::size_t> next(stretch_begin.begin(), stretch_begin.end() - 1);
    for (std::size_t s = 0; s < stretches.size(); ++s)
      stretch_order[next[stretches[s].query]++] = s;

    const auto& judgements = c.judgements();
    judged_begin.assign(queries + 1, 0);
    for (std::size_t j = 0; j < judgements.size(); ++j) ++judged_begin[judgements[j].query + 1];
    for (std::size_t q = 0; q < queries; ++q) judged_begin[q + 1] += judged_begin[q];
    judged_order.resize(judgements.size());
    next.assign(judged_begin.begin(), judged_begin.end() - 1);
    for (std::size_t j = 0; j < judgements.size(); ++j)
      judged_order[next[judgements[j].query]++] = j;
  }
  bool in_run(std::uint32_t q) const { return stretch_begin[q + 1] > stretch_begin[q]; }
  bool judged(std::uint32_t q) const { return judged_begin[q + 1] > judged_begin[q]; }
};

// Scores one query at a time; one per thread, its tables reused.
class QueryScorer {
 public:
  QueryScorer(const Collection& collection, const Index& index,
              const std::vector<Measure>& measures, const Options& options)
      : c_(collection),
        index_(index),
        measures_(measures),
        options_(options),
        level_(options.relevance_level) {}

  // Gathers the query's ranking from its stretches and checks that no
  // document appears twice.
  void gather(std::uint32_t query) {
    ranked_.clear();
    ranked_.reserve(index_.run_size[query]);
    seen_.reset(index_.run_size[query]);
    const auto& entries = c_.entries();
    for (std::size_t k = index_.stretch_begin[query]; k < index_.stretch_begin[query + 1]; ++k) {
      const Collection::Stretch& stretch = c_.stretches()[index_.stretch_order[k]];
      for (std::size_t i = stretch.begin; i < stretch.end; ++i) {
        const std::string_view doc = entries.doc(i);
        auto [slot, present] = seen_.insert(doc);
        if (present) duplicate(query, ranked_[*slot].entry, i);
        *slot = static_cast<std::uint32_t>(ranked_.size());
        ranked_.push_back({entries[i].score, doc, i});
      }
    }
  }

  // Scores the gathered ranking against the query's judgements into `out`.
  void score(std::uint32_t query, double* out, std::string* texts) {
    const auto& judgements = c_.judgements();
    const std::size_t first = index_.judged_begin[query];
    const std::size_t count = index_.judged_begin[query + 1] - first;
    // The last judgement of a document wins: the table keeps the index of
    // the latest, and only that one counts.
    rels_.reset(count);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t j = index_.judged_order[first + k];
      *rels_.insert(judgements.doc(j)).first = static_cast<std::uint32_t>(k);
    }
    gains_.clear();
    std::uint64_t num_rel = 0, num_nonrel = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t j = index_.judged_order[first + k];
      if (*rels_.find(judgements.doc(j)) != k) continue;
      const std::int32_t relevance = judgements[j].relevance;
      if (relevance >= level_) {
        ++num_rel;
      } else if (relevance >= 0) {
        ++num_nonrel;
      }
      if (relevance > 0) gains_.push_back(relevance);
    }
    std::sort(gains_.begin(), gains_.end(), std::greater<>());

    std::sort(ranked_.begin(), ranked_.end(), [](const Ranked& a, const Ranked& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.doc > b.doc;
    });
    // As trec_eval: the ranking is cut to its first documents, then the
    // unjudged ones (no judgement, or one below 0) are dropped.
    if (ranked_.size() > options_.max_documents) ranked_.resize(options_.max_documents);
    if (options_.format != kQrelsFormat) {
      // Judgement groups and preferences are scored on their own terms.
      group_ranked_.clear();
      for (const Ranked& r : ranked_) group_ranked_.push_back(r.doc);
      group_judged_.clear();
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t j = index_.judged_order[first + k];
        group_judged_.push_back({judgements.doc(j), judgements[j].relevance});
      }
      groups_.score(group_ranked_, group_judged_, measures_, options_, out);
      return;
    }
    if (options_.judged_only) {
      std::erase_if(ranked_, [&](const Ranked& r) {
        const std::uint32_t* found = count > 0 ? rels_.find(r.doc) : nullptr;
        return found == nullptr || judgements[index_.judged_order[first + *found]].relevance < 0;
      });
    }

    // Running sums over the ranking, for every prefix length 0..n: relevant
    // documents so far, the average-precision sum and the DCG.  Judgements
    // below 0 count as unjudged where judged non-relevant documents matter
    // (bpref, the judged counts), as trec_eval reads them.
    ideal_.assign(gains_.size() + 1, 0.0);
    double ideal = 0.0;
    for (std::size_t i = 0; i < gains_.size(); ++i) {
      ideal += gains_[i] / std::log2(static_cast<double>(i + 2));
      ideal_[i + 1] = ideal;
    }
    const std::size_t n = ranked_.size();
    rel_count_.assign(n + 1, 0);
    ap_sum_.assign(n + 1, 0.0);
    dcg_.assign(n + 1, 0.0);
    relevance_.assign(n, kUnjudged);
    relevant_ranks_.clear();
    std::size_t first_relevant = 0;  // 1-based rank, 0 when none
    std::uint64_t relevant = 0, nonrel_judged = 0, unjudged_in_pool = 0, gained = 0;
    double ap = 0.0, dcg = 0.0, bpref = 0.0, inferred_ap = 0.0, ndcg_at_relevant = 0.0;
    const double bpref_scale = d(std::min(num_rel, num_nonrel));
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t* found = count > 0 ? rels_.find(ranked_[i].doc) : nullptr;
      if (found != nullptr) {
        const std::int32_t relevance = judgements[index_.judged_order[first + *found]].relevance;
        relevance_[i] = relevance;
        if (relevance >= level_) {
          ++relevant;
          ap += static_cast<double>(relevant) / static_cast<double>(i + 1);
          if (first_relevant == 0) first_relevant = i + 1;
          relevant_ranks_.push_back(i + 1);
          bpref +=
              nonrel_judged > 0 ? 1.0 - d(std::min(nonrel_judged, num_rel)) / bpref_scale : 1.0;
          inferred_ap += inferred_precision(i, relevant - 1, nonrel_judged, unjudged_in_pool);
        } else if (relevance >= 0) {
          ++nonrel_judged;
        } else {
          ++unjudged_in_pool;
        }
        if (relevance > 0) {
          dcg += relevance / std::log2(static_cast<double>(i + 2));
          // ndcg_rel's relevant documents are those with a gain, whatever
          // the relevance level.
          ++gained;
          const double best = ideal_[std::min(i + 1, gains_.size())];
          if (best > 0.0) ndcg_at_relevant += dcg / best;
        }
      }
      rel_count_[i + 1] = relevant;
      ap_sum_[i + 1] = ap;
      dcg_[i + 1] = dcg;
    }
    // The best precision at or after each relevant document, for the
    // interpolated precisions.
    best_after_.assign(relevant_ranks_.size() + 1, 0.0);
    for (std::size_t t = relevant_ranks_.size(); t-- > 0;)
      best_after_[t] = std::max(best_after_[t + 1], d(t + 1) / d(relevant_ranks_[t]));
    const auto interpolated = [&](double level) {
      // The first relevant document whose recall reaches the level, the
      // level taken as a count of relevant documents rounded as trec_eval
      // rounds it.
      const auto needed = static_cast<std::uint64_t>(level * d(num_rel) + 0.9);
      const std::size_t t = needed > 0 ? static_cast<std::size_t>(needed - 1) : 0;
      return t < relevant_ranks_.size() ? best_after_[t] : 0.0;
    };
    const double average_precision = num_rel > 0 ? ap / d(num_rel) : 0.0;
    if (num_rel > 0) inferred_ap /= d(num_rel);
    if (num_rel > 0) bpref /= d(num_rel);
    const double set_p = n > 0 ? d(relevant) / d(n) : 0.0;
    const double set_recall = num_rel > 0 ? d(relevant) / d(num_rel) : 0.0;

    for (std::size_t m = 0; m < measures_.size(); ++m) {
      const Measure& measure = measures_[m];
      const std::uint64_t k = measure.cutoff;
      const auto at = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
      const std::vector<double>& params = measure.params;
      double value = 0.0;
      switch (measure.kind) {
        case MeasureKind::kNumQ: value = 1.0; break;
        case MeasureKind::kNumRet: value = d(n); break;
        case MeasureKind::kNumRel: value = d(num_rel); break;
        case MeasureKind::kNumRelRet: value = d(relevant); break;
        case MeasureKind::kNumNonrelJudgedRet: value = d(nonrel_judged); break;
        case MeasureKind::kMap: value = average_precision; break;
        case MeasureKind::kGmMap:
          value = std::log(std::max(average_precision, kGeometricFloor));
          break;
        case MeasureKind::kBpref: value = bpref; break;
        case MeasureKind::kInfAP: value = inferred_ap; break;
        case MeasureKind::kGmBpref: value = std::log(std::max(bpref, kGeometricFloor)); break;
        case MeasureKind::kMapCut:
          if (num_rel > 0) value = ap_sum_[at] / d(num_rel);
          break;
        case MeasureKind::kRprec:
          if (num_rel > 0) value = d(rel_count_[std::min<std::uint64_t>(num_rel, n)]) / d(num_rel);
          break;
        case MeasureKind::kRprecMult: {
          // trec_eval's rounding of the multiplied count.
          const auto cut = static_cast<std::uint64_t>(params[0] * d(num_rel) + 0.9);
          if (cut > 0) value = d(rel_count_[std::min<std::uint64_t>(cut, n)]) / d(cut);
          break;
        }
        case MeasureKind::kRecipRank:
          if (first_relevant > 0) value = 1.0 / d(first_relevant);
          break;
        case MeasureKind::kRecipRankCut:
          if (first_relevant > 0 && first_relevant <= k) value = 1.0 / d(first_relevant);
          break;
        case MeasureKind::kIprecAtRecall:
          if (num_rel > 0) value = interpolated(params[0]);
          break;
        case MeasureKind::k11ptAvg:
          if (num_rel > 0 && !params.empty()) {
            double sum = 0.0;
            for (double level : params) sum += interpolated(level);
            value = sum / d(params.size());
          }
          break;
        case MeasureKind::kPrecision: value = d(rel_count_[at]) / d(k); break;
        case MeasureKind::kRelativeP:
          if (num_rel > 0) value = d(rel_count_[at]) / d(std::min(k, num_rel));
          break;
        case MeasureKind::kRecall:
          if (num_rel > 0) value = d(rel_count_[at]) / d(num_rel);
          break;
        case MeasureKind::kSuccess: value = rel_count_[at] > 0 ? 1.0 : 0.0; break;
        case MeasureKind::kSetP: value = set_p; break;
        case MeasureKind::kSetRecall: value = set_recall; break;
        case MeasureKind::kSetMap:
          // One division, as trec_eval: the product of the two ratios can
          // round the other way.
          if (n > 0 && num_rel > 0) value = d(relevant) * d(relevant) / (d(n) * d(num_rel));
          break;
        case MeasureKind::kSetRelativeP:
          if (num_rel > 0 && n > 0) value = d(relevant) / d(std::min<std::uint64_t>(n, num_rel));
          break;
        case MeasureKind::kSetF: {
          const double beta = params[0];
          if (relevant > 0) value = (beta + 1.0) * set_p * set_recall / (beta * set_p + set_recall);
          break;
        }
        case MeasureKind::kUtility: {
          // Documents neither relevant nor retrieved, of a collection of
          // params[4] documents (trec_eval's default: LONG_MAX).
          const double collection = params.size() > 4 ? params[4] : d(kLongMax);
          value = params[0] * d(relevant) + params[1] * d(n - relevant) +
                  params[2] * d(num_rel - relevant) +
                  params[3] * (collection - d(n) - d(num_rel) + d(relevant));
          break;
        }
        case MeasureKind::kNdcg:
        case MeasureKind::kNdcgP:
          if (params.empty()) {
            if (ideal > 0.0) value = dcg_[n] / ideal;
          } else {
            value = mapped_ndcg(query, params);
          }
          break;
        case MeasureKind::kBinG: value = binary_gain(num_rel); break;
        case MeasureKind::kG: value = normalized_gain(query, params); break;
        case MeasureKind::kRbp:
        case MeasureKind::kRbpResid: {
          // Each rank's weight p^(i-1) by one multiplication more than the
          // last; the weights of the relevant (and of the unjudged) summed
          // in rank order, then scaled once.
          const double p = params[0];
          double weight = 1.0, relevant_weight = 0.0, unjudged_weight = 0.0;
          for (const std::int64_t relevance : relevance_) {
            if (relevance >= level_) {
              relevant_weight += weight;
            } else if (relevance < 0) {
              unjudged_weight += weight;
            }
            weight *= p;
          }
          // The residual: what the unjudged documents and those past the
          // ranking could add, were they all relevant.
          value = measure.kind == MeasureKind::kRbp ? (1.0 - p) * relevant_weight
                                                    : (1.0 - p) * unjudged_weight + weight;
          break;
        }
        case MeasureKind::kRelstring: {
          // One character per document of the first N, as trec_eval: the
          // relevance 0-9 itself, '>' above 9, '-' outside the pool (no
          // judgement, or -1), '.' pooled but left unjudged (-2), '<' any
          // other value.
          const auto shown_count =
              static_cast<std::size_t>(std::min(static_cast<double>(n), std::floor(params[0])));
          std::string& text = *texts++;
          text.clear();
          for (std::size_t i = 0; i < shown_count; ++i) {
            const std::int64_t relevance = relevance_[i];
            text += relevance > 9                               ? '>'
                    : relevance >= 0                            ? static_cast<char>('0' + relevance)
                    : relevance == -1 || relevance == kUnjudged ? '-'
                    : relevance == -2                           ? '.'
                                                                : '<';
          }
          break;
        }
        case MeasureKind::kYaap:
          // Robertson's smoothing of average precision: the sum of the
          // precisions at the relevant retrieved documents (average
          // precision times R) as log-odds.
          value = std::log((1.0 + ap) / (1.0 + d(num_rel) - ap));
          break;
        case MeasureKind::kRndcg:
          // Nothing relevant at the level scores 0, whatever the gains.
          if (num_rel > 0) value = r_ndcg(query, params);
          break;
        case MeasureKind::kNdcgRel:
          // The NDCG at each relevant document, a relevant one not
          // retrieved taking the whole ranking's, averaged.
          if (!gains_.empty()) {
            const double whole = ideal > 0.0 ? dcg_[n] / ideal : 0.0;
            value = (ndcg_at_relevant + d(gains_.size() - gained) * whole) / d(gains_.size());
          }
          break;
        case MeasureKind::kNdcgCut: {
          const double best =
              ideal_[static_cast<std::size_t>(std::min<std::uint64_t>(k, gains_.size()))];
          if (best > 0.0) value = dcg_[at] / best;
          break;
        }
        // Read from judgement groups or preferences, which GroupScorer
        // scores: never asked of qrels.
        case MeasureKind::kPrefsNumPrefsPoss:
        case MeasureKind::kPrefsNumPrefsFul:
        case MeasureKind::kPrefsNumPrefsFulRet:
        case MeasureKind::kPrefsSimp:
        case MeasureKind::kPrefsPair:
        case MeasureKind::kPrefsAvgjg:
        case MeasureKind::kPrefsAvgjgRnonrel:
        case MeasureKind::kPrefsSimpRet:
        case MeasureKind::kPrefsPairRet:
        case MeasureKind::kPrefsAvgjgRet:
        case MeasureKind::kPrefsAvgjgRnonrelRet:
        case MeasureKind::kPrefsSimpImp:
        case MeasureKind::kPrefsPairImp:
        case MeasureKind::kPrefsAvgjgImp:
        case MeasureKind::kMapAvgjg:
        case MeasureKind::kRprecMultAvgjg:
        case MeasureKind::kPAvgjg: break;
      }
      out[m] = value;
    }
  }

 private:
  [[noreturn]] void duplicate(std::uint32_t query, std::size_t first, std::size_t again) {
    const auto& entries = c_.entries();
    std::string message = "document " + shown(entries.doc(again)) + " listed again for query " +
                          shown(c_.queries.view(query));
    if (entries[first].line != 0)
      message += " (first at line " + std::to_string(entries[first].line) + ")";
    throw InputError{entries[again].line, std::move(message)};
  }

  static double d(std::uint64_t v) { return static_cast<double>(v); }

  // infAP's expected precision at a relevant document of 0-based rank i,
  // from the judged documents above it: the judgements below 0 are pooled
  // documents left unjudged, those without one outside the pool.  Terms in
  // trec_eval's order, with its smoothing.
  static double inferred_precision(std::size_t i, std::uint64_t relevant_above,
                                   std::uint64_t nonrel_above, std::uint64_t unjudged_above) {
    constexpr double kEpsilon = 0.00001;
    if (i == 0) return 1.0;
    const double above = static_cast<double>(i);
    const double pooled = d(relevant_above + nonrel_above + unjudged_above);
    return 1.0 / (above + 1.0) + (above / (above + 1.0)) * (pooled / above) *
                                     ((d(relevant_above) + kEpsilon) /
                                      (d(relevant_above + nonrel_above) + 2.0 * kEpsilon));
  }

  // The gain of a judged relevance under a map of (relevance, gain) pairs:
  // a relevance the map leaves out gains its own value.
  static double gain(std::int64_t relevance, const std::vector<double>& pairs) {
    for (std::size_t p = 0; p + 1 < pairs.size(); p += 2) {
      if (pairs[p] == static_cast<double>(relevance)) return pairs[p + 1];
    }
    return static_cast<double>(relevance);
  }

  // The gain of each ranked document (0 for one unjudged or judged below
  // 0) and the judged documents' positive gains, highest first, each with
  // its relevance (equal gains by relevance, highest first): by default a
  // relevance gains its own value, under a gain map of (relevance, gain)
  // pairs the map's.
  void fill_gains(std::uint32_t query, const std::vector<double>& pairs) {
    ranked_gains_.assign(relevance_.size(), 0.0);
    for (std::size_t i = 0; i < relevance_.size(); ++i) {
      if (relevance_[i] >= 0) ranked_gains_[i] = gain(relevance_[i], pairs);
    }
    ideal_gains_.clear();
    if (pairs.empty()) {
      for (const std::int32_t g : gains_) ideal_gains_.push_back({static_cast<double>(g), g});
      return;
    }
    const auto& judgements = c_.judgements();
    const std::size_t first = index_.judged_begin[query];
    const std::size_t count = index_.judged_begin[query + 1] - first;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t j = index_.judged_order[first + k];
      if (*rels_.find(judgements.doc(j)) != k || judgements[j].relevance < 0) continue;
      const double g = gain(judgements[j].relevance, pairs);
      if (g > 0.0) ideal_gains_.push_back({g, judgements[j].relevance});
    }
    std::sort(ideal_gains_.begin(), ideal_gains_.end(), std::greater<>());
  }

  // NDCG with a gain map, from the ranking's judgements: gains are summed in
  // rank order, the ideal in the order of the positive gains sorted.
  double mapped_ndcg(std::uint32_t query, const std::vector<double>& pairs) {
    fill_gains(query, pairs);
    double dcg = 0.0;
    for (std::size_t i = 0; i < ranked_gains_.size(); ++i) {
      const double g = ranked_gains_[i];
      if (g != 0.0) dcg += g / std::log2(static_cast<double>(i + 2));
    }
    double ideal = 0.0;
    for (std::size_t i = 0; i < ideal_gains_.size(); ++i)
      ideal += ideal_gains_[i].first / std::log2(static_cast<double>(i + 2));
    return ideal > 0.0 ? dcg / ideal : 0.0;
  }

  // G: the document of rank i gains g / log2(2 + ideal(i) - gained(i)),
  // gained(i) the gains of the first i documents and ideal(i) the ideal
  // ranking's, which past the judged gains adds 1 a rank (as trec_eval,
  // where with gains of 1 G is binG); over the sum of the ideal gains.
  double normalized_gain(std::uint32_t query, const std::vector<double>& pairs) {
    fill_gains(query, pairs);
    double total = 0.0;
    for (const auto& entry : ideal_gains_) total += entry.first;
    if (total <= 0.0) return 0.0;
    double ideal = 0.0, gained = 0.0, sum = 0.0;
    for (std::size_t i = 0; i < ranked_gains_.size(); ++i) {
      ideal += i < ideal_gains_.size() ? ideal_gains_[i].first : 1.0;
      const double g = ranked_gains_[i];
      gained += g;
      if (g != 0.0) sum += g / std::log2(2.0 + ideal - gained);
    }
    return sum / total;
  }

  // Rndcg: the mean of the NDCG at each rank where the ideal ranking's
  // relevance level ends (the cumulative counts of the positive levels,
  // highest first), and at the end of the ranking when it goes on past the
  // rank after the last of those, as trec_eval's points fall.
  double r_ndcg(std::uint32_t query, const std::vector<double>& pairs) {
    fill_gains(query, pairs);
    if (ideal_gains_.empty()) return 0.0;
    const std::size_t n = ranked_gains_.size(), size = ideal_gains_.size();
    points_dcg_.assign(std::max(n, size) + 1, 0.0);
    points_ideal_.assign(size + 1, 0.0);
    double dcg = 0.0, ideal = 0.0;
    for (std::size_t i = 0; i < points_dcg_.size() - 1; ++i) {
      const double g = i < n ? ranked_gains_[i] : 0.0;
      if (g != 0.0) dcg += g / std::log2(static_cast<double>(i + 2));
      points_dcg_[i + 1] = dcg;
    }
    for (std::size_t i = 0; i < size; ++i) {
      ideal += ideal_gains_[i].first / std::log2(static_cast<double>(i + 2));
      points_ideal_[i + 1] = ideal;
    }
    const auto at = [&](std::size_t k) {
      return points_dcg_[k] / points_ideal_[std::min(k, size)];
    };
    double sum = 0.0;
    std::size_t points = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (i + 1 < size && ideal_gains_[i + 1].second == ideal_gains_[i].second) continue;
      sum += at(i + 1);
      ++points;
    }
    if (n > size + 1) {
      sum += at(n);
      ++points;
    }
    return sum / d(points);
  }

  // binG: each relevant document retrieved gains 1 / log2(2 + the
  // documents ranked above it that are not relevant, judged or not), over
  // the relevant judged.
  double binary_gain(std::uint64_t num_rel) const {
    if (num_rel == 0) return 0.0;
    std::uint64_t below = 0;
    double sum = 0.0;
    for (const std::int64_t relevance : relevance_) {
      if (relevance >= level_) {
        sum += 1.0 / std::log2(2.0 + d(below));
      } else {
        ++below;
      }
    }
    return sum / d(num_rel);
  }

  // The relevance of a ranked document that has no judgement.
  static constexpr std::int64_t kUnjudged = std::numeric_limits<std::int64_t>::min();

  const Collection& c_;
  const Index& index_;
  const std::vector<Measure>& measures_;
  const Options& options_;
  std::int64_t level_;
  std::vector<Ranked> ranked_;
  DocTable seen_, rels_;
  std::vector<std::int32_t> gains_;
  std::vector<std::uint64_t> rel_count_;
  std::vector<double> ap_sum_, dcg_, ideal_;
  std::vector<std::int64_t> relevance_;
  std::vector<std::size_t> relevant_ranks_;
  std::vector<double> best_after_;
  std::vector<std::string_view> group_ranked_;
  std::vector<GroupJudgement> group_judged_;
  GroupScorer groups_;
  std::vector<double> ranked_gains_, points_dcg_, points_ideal_;
  std::vector<std::pair<double, std::int64_t>> ideal_gains_;
};

// Queries are handed out in batches of this many, in order.
constexpr std::size_t kBatch = 32;

}  // namespace

Evaluation evaluate(Collection& collection, const std::vector<Measure>& measures,
                    const Options& options, unsigned threads, Checkpoint checkpoint, void* context,
                    bool& stopped) {
  const bool complete = options.complete;
  stopped = false;
  const Index index(collection);
  const std::size_t queries = collection.queries.size();

  Evaluation result;
  for (std::uint32_t q = 0; q < queries; ++q) {
    if (index.judged(q) && (complete || index.in_run(q))) result.queries.push_back(q);
    if (index.judged(q) && !index.in_run(q)) result.missing.push_back(q);
    if (index.in_run(q) && !index.judged(q)) result.ignored.push_back(q);
  }
  const Interner& names = collection.queries;
  for (auto* list : {&result.queries, &result.missing, &result.ignored})
    std::sort(list->begin(), list->end(),
              [&names](std::uint32_t a, std::uint32_t b) { return names.view(a) < names.view(b); });
  // Left untouched here: each row is cleared by the worker that scores it.
  for (std::size_t r = 0; r < result.queries.size(); r += Evaluation::kRowsPerBlock) {
    const std::size_t rows = std::min(Evaluation::kRowsPerBlock, result.queries.size() - r);
    result.value_blocks.push_back(std::make_unique_for_overwrite<double[]>(rows * measures.size()));
  }
  const auto text_count = static_cast<std::size_t>(
      std::count_if(measures.begin(), measures.end(),
                    [](const Measure& m) { return m.kind == MeasureKind::kRelstring; }));
  result.texts.resize(result.queries.size() * text_count);

  // Each task scores kBatch queries and writes only their own values, so
  // results do not depend on the threads; the failure reported is the
  // earliest query's, as one thread would meet it.
  const std::size_t scored = result.queries.size();
  const std::size_t tasks = (scored + kBatch - 1) / kBatch;
  const std::size_t checks = (result.ignored.size() + kBatch - 1) / kBatch;
  const std::size_t useful =
      std::max<std::size_t>(collection.entries().size() / kEvaluationEntriesPerThread, 1);
  const std::size_t workers = workers_for(std::min<std::size_t>(threads, useful), tasks + checks);
  // A deque: scorers hold tables that point into themselves, so they are
  // built in place and never moved.
  std::deque<QueryScorer> scorers;
  for (std::size_t w = 0; w < workers; ++w)
    scorers.emplace_back(collection, index, measures, options);

  // The last task that reads each block of the run's entries, and the
  // blocks in the order they can go.
  constexpr std::size_t kShift = Records<RunEntry>::kShift;
  // Queries not evaluated are read only by the checks, done before.
  std::vector<std::size_t> task_of(queries, 0);
  for (std::size_t item = 0; item < scored; ++item) task_of[result.queries[item]] = item / kBatch;
  std::vector<std::size_t> last_task((collection.entries().size() + (1 << kShift) - 1) >> kShift);
  for (const Collection::Stretch& s : collection.stretches()) {
    if (s.begin == s.end) continue;
    for (std::size_t b = s.begin >> kShift; b <= (s.end - 1) >> kShift; ++b)
      last_task[b] = std::max(last_task[b], task_of[s.query]);
  }
  std::vector<std::size_t> release_order(last_task.size());
  for (std::size_t b = 0; b < release_order.size(); ++b) release_order[b] = b;
  std::stable_sort(release_order.begin(), release_order.end(),
                   [&](std::size_t a, std::size_t b) { return last_task[a] < last_task[b]; });
  std::vector<std::atomic<bool>> done(tasks);
  std::size_t done_before = 0, released = 0;

  // A stop asked for wins over a failure met meanwhile: the caller has the
  // interruption to report.  Between checks, the blocks that no task still
  // to finish reads are freed.
  bool interrupted = false;
  const LookIn look_in = [&] {
    if (checkpoint != nullptr && !checkpoint(context)) interrupted = true;
    while (done_before < tasks && done[done_before].load(std::memory_order_acquire)) ++done_before;
    const std::size_t before = released;
    while (released < release_order.size() && last_task[release_order[released]] < done_before)
      collection.release_entries(release_order[released++]);
    if (released != before) return_free_memory();
    return !interrupted;
  };

  // Run queries that are not evaluated are still checked for repeated
  // documents: first, so that no block waits for them, but a failure among
  // them is reported only when no evaluated query fails.
  std::exception_ptr unevaluated_failure;
  const TaskBody check = [&](std::size_t task, std::size_t worker) {
    const std::size_t end = std::min(result.ignored.size(), (task + 1) * kBatch);
    for (std::size_t item = task * kBatch; item < end; ++item)
      scorers[worker].gather(result.ignored[item]);
  };
  try {
    run_tasks(workers, checks, check, look_in, kLookInInterval, FirstFailure::kInTaskOrder);
  } catch (...) {
    unevaluated_failure = caught_exception();
  }

  const TaskBody body = [&](std::size_t task, std::size_t worker) {
    QueryScorer& scorer = scorers[worker];
    const std::size_t end = std::min(scored, (task + 1) * kBatch);
    for (std::size_t item = task * kBatch; item < end; ++item) {
      scorer.gather(result.queries[item]);
      double* row = result.row(item, measures.size());
      std::fill_n(row, measures.size(), 0.0);
      scorer.score(result.queries[item], row, result.texts.data() + item * text_count);
    }
    done[task].store(true, std::memory_order_release);
  };
  if (!interrupted) {
    try {
      run_tasks(workers, tasks, body, look_in, kLookInInterval, FirstFailure::kInTaskOrder);
    } catch (...) {
      const std::exception_ptr failure = caught_exception();
      if (!interrupted) std::rethrow_exception(failure);
    }
  }
  if (!interrupted && unevaluated_failure) std::rethrow_exception(unevaluated_failure);
  if (interrupted) {
    stopped = true;
    return Evaluation{};
  }
  return result;
}

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace zovudaveviv::trec
