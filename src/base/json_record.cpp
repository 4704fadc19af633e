#include "base/json_record.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/timefmt.h"

namespace base {
namespace jsonrec {

std::string utcText(const UtcTime& t) { return rfc3339UTCNano(t.t); }

UtcTime parseUtcText(const std::string& s) {
  auto r = parseRFC3339(s);
  if (!r) throw DecodeError("json: cannot parse time " + s);
  return UtcTime{*r};
}

void typeError(const std::string& where, const char* want, const Json& got) {
  throw DecodeError(std::string("json: cannot decode ") + got.type_name() + " into " + want +
                    (where.empty() ? std::string() : " at " + where));
}

}  // namespace jsonrec

namespace {

// The deepest nesting of arrays and objects that parseJson accepts. Copying,
// comparing and writing a value recurse once per level, so a document nested tens
// of thousands deep (a few hundred KiB of brackets, well within the size limits of
// a game's file, a service answer or a message from a second start) would run the
// stack out. Checked here, before anything is built, so that every reader is covered.
constexpr int kMaxJsonDepth = 256;

// Where the text first opens more than kMaxJsonDepth arrays and objects, if it
// does. Brackets inside strings do not count. For any text, the count up to the
// place where the parser would stop is exact, so nothing the parser builds is
// deeper than what this lets through.
std::optional<size_t> tooDeepAt(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return i;
        break;
      case ']':
      case '}':
        if (depth > 0) depth--;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

using Entries = Json::object_t::Container;

// A key that occurs twice in one object keeps its first place and takes its last
// value, as a lookup per key would give; found by sorting, not by a search per key.
void mergeRepeatedKeys(Json::object_t& o) {
  Entries& e = o;
  if (e.size() < 2) return;
  if (e.size() <= 8) {
    // Records are small: compare each pair, and allocate nothing when all differ.
    bool any = false;
    for (size_t i = 1; i < e.size() && !any; i++)
      for (size_t k = 0; k < i && !any; k++) any = e[i].first == e[k].first;
    if (!any) return;
  }
  std::vector<size_t> order(e.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return e[a].first < e[b].first; });
  std::vector<bool> drop(e.size());
  bool any = false;
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && e[order[j]].first == e[order[i]].first) j++;
    if (j - i > 1) {
      // order[i] stood first in the text (the sort is stable); order[j - 1] last.
      any = true;
      e[order[i]].second = std::move(e[order[j - 1]].second);
      for (size_t k = i + 1; k < j; k++) drop[order[k]] = true;
    }
    i = j;
  }
  if (!any) return;
  Entries kept;
  kept.reserve(e.size());
  for (size_t i = 0; i < e.size(); i++)
    if (!drop[i]) kept.emplace_back(e[i].first, std::move(e[i].second));
  e = std::move(kept);
}

// Builds the value from the parser's events. The parser's own builder looks up
// every key in the object so far, which makes an object of n keys cost n² string
// comparisons (a game's file list has tens of thousands); this one appends and
// settles repeated keys once per object.
class Builder {
 public:
  Json root;
  std::string error;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    Entries& e = stack_.back()->get_ref<Json::object_t&>();
    e.emplace_back(std::move(k), nullptr);
    slot_ = &e.back().second;
    return true;
  }
  bool end_object() {
    mergeRepeatedKeys(stack_.back()->get_ref<Json::object_t&>());
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

 private:
  // Where the next value goes: the top, the open array's end, or the slot of the
  // key just read. A container being filled is never moved, because its parent
  // only grows once the container is closed.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    if (Json* top = stack_.back(); top->is_array()) {
      auto& a = top->get_ref<Json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }

  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
};

}  // namespace

Result<Json> parseJson(std::string_view text) {
  if (auto at = tooDeepAt(text))
    return fail(fmt::format("json: zu tief verschachtelt (mehr als {} Ebenen, bei Byte {})", kMaxJsonDepth, *at + 1));
  Builder b;
  try {
    if (Json::sax_parse(text.begin(), text.end(), &b)) return std::move(b.root);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  return fail("json: " + b.error);
}

std::string dumpIndented(const Json& j) { return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string dumpCompact(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace base
