#include "base/json_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/seeded_hash.hpp"

namespace vm::json {

std::uint32_t key_hash(std::string_view key) {
  return static_cast<std::uint32_t>(SeededHash{}(key));
}

namespace {

// The members of an ordered_json object: a plain vector of (key, value) pairs.
using Members = Json::object_t::Container;

// The most members one object may have (their positions are kept in 32 bits).
constexpr std::size_t kMaxMembers = UINT32_MAX - 1;

// The keys of one object while it is built, for the duplicate check. The first few are compared
// one by one; past that, an open-addressing table of member positions, each with its key's hash,
// finds a key in a probe or two and keeps no second copy of it. The keys come from outside, so
// the hash is the process's seeded one: keys aimed at one slot offline land anywhere here.
class KeyTable {
 public:
  // False when `key` is the key of one of `members`; otherwise it is taken to be the key of the
  // member appended next.
  bool add(std::string_view key, const Members& members) {
    const std::size_t n = members.size();
    if (n < kScannedKeys) {
      for (const auto& member : members) {
        if (member.first == key) return false;
      }
      return true;
    }
    if ((n + 1) * 4 > slots_.size() * 3) grow(members);
    const std::uint32_t hash = key_hash(key);
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      Slot& slot = slots_[i];
      if (slot.member == 0) {
        slot = {hash, static_cast<std::uint32_t>(n + 1)};
        return true;
      }
      if (slot.hash == hash && members[slot.member - 1].first == key) return false;
    }
  }

 private:
  static constexpr std::size_t kScannedKeys = 16;

  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t member = 0;  // position + 1; 0: empty
  };

  std::size_t mask() const { return slots_.size() - 1; }

  void place(Slot slot) {
    std::size_t i = slot.hash & mask();
    while (slots_[i].member != 0) i = (i + 1) & mask();
    slots_[i] = slot;
  }

  // Room for the next key at most three quarters full: twice the size, filled from the old table
  // or, the first time, from the members.
  void grow(const Members& members) {
    std::size_t size = std::max<std::size_t>(4 * kScannedKeys, slots_.size() * 2);
    while ((members.size() + 1) * 4 > size * 3) size *= 2;
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
    if (old.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        place({key_hash(members[i].first), static_cast<std::uint32_t>(i + 1)});
      }
    } else {
      for (const Slot& slot : old) {
        if (slot.member != 0) place(slot);
      }
    }
  }

  std::vector<Slot> slots_;
};

// Appends a member whose key is known to be new. The object's own insert would first look through
// every earlier key, which makes a wide object take time in the square of its width (an 8 MB
// object of 700,000 keys: minutes). Growing is done here too: the vector itself would copy every
// member's value when it grows, because a member's key is const.
void append_member(Json& object, std::string&& key, Json&& value) {
  Members& members = object.get_ref<Json::object_t&>();
  if (members.size() == members.capacity()) {
    Members bigger;
    bigger.reserve(std::max<std::size_t>(1, members.capacity() * 2));
    for (auto& [k, v] : members) bigger.emplace_back(k, std::move(v));
    members.swap(bigger);
  }
  members.emplace_back(std::move(key), std::move(value));
}

// Builds an ordered_json document and refuses duplicate keys and nesting deeper than
// `kMaxJsonDepth`, in time linear in the text's length whatever its shape. The depth is checked
// as each object or array opens, so a document of millions of brackets is refused after the first
// few dozen bytes, before any deep tree exists. Parse errors are reported by position only, so no
// part of the text ends up in the message.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(Json& root) : root_(root) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override {
    error_ = "binary values are not JSON";
    return false;
  }

  bool start_object(std::size_t) override {
    if (!may_nest()) return false;
    Json* obj = open(Json::object());
    stack_.push_back(Frame{obj});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    const Members& members = f.value->get_ref<const Json::object_t&>();
    if (members.size() >= kMaxMembers) {
      error_ = fmt::format("invalid JSON: more than {} keys in one object", kMaxMembers);
      return false;
    }
    if (!f.keys.add(k, members)) {
      error_ = "duplicate field " + quote_name(k);
      return false;
    }
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!may_nest()) return false;
    Json* arr = open(Json::array());
    stack_.push_back(Frame{arr});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Trailing text after the value reports "expected end of input".
    const std::string what = ex.what();
    if (what.find("end of input") != std::string::npos && got_value_ && stack_.empty()) {
      error_ = fmt::format("trailing characters at byte {}", position);
    } else if (position == 0 || what.find("unexpected end of input") != std::string::npos) {
      error_ = fmt::format("invalid JSON: unexpected end of input at byte {}", position);
    } else {
      error_ = fmt::format("invalid JSON at byte {}", position);
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    KeyTable keys = {};
    std::string pending_key = {};
  };

  bool may_nest() {
    if (stack_.size() < kMaxJsonDepth) return true;
    error_ = fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth);
    return false;
  }

  // Places a scalar; always succeeds.
  bool put(Json&& v) {
    open(std::move(v));
    return true;
  }

  // Places a value into the open container, or as the root. The address answered stays valid
  // while the value is open: an open value is the last one of its container, which grows only
  // after it has closed.
  Json* open(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      got_value_ = true;
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_object()) {
      append_member(*f.value, std::move(f.pending_key), std::move(v));
      return &f.value->get_ref<Json::object_t&>().back().second;
    }
    f.value->push_back(std::move(v));
    return &f.value->back();
  }

  Json& root_;
  std::vector<Frame> stack_;
  std::string error_;
  bool got_value_ = false;
};

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) {
  Json root;
  StrictBuilder builder(root);
  const bool ok = Json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return root;
}

std::string_view type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

std::string quote_name(std::string_view name) {
  constexpr std::size_t kMax = 80;
  std::string out = "`";
  for (char c : name.substr(0, kMax)) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != '`') out.push_back(c);
  }
  if (name.size() > kMax) out += "...";
  out += "`";
  return out;
}

void type_mismatch(const Json& v, std::string_view expected, const std::string& path) {
  std::string msg = fmt::format("invalid type: {}, expected {}", type_name(v), expected);
  if (!path.empty()) msg += " for " + quote_name(path);
  throw ReadError{std::move(msg)};
}

Obj::Obj(const Json& v, std::string path) : v_(&v), path_(std::move(path)) {
  if (!v.is_object()) type_mismatch(v, "an object", path_);
}

const Json* Obj::find(std::string_view key) const {
  auto it = v_->find(key);
  return it == v_->end() ? nullptr : &*it;
}

std::string Obj::field_path(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  return path_ + "." + std::string(key);
}

std::string dump_compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& v) {
  return v.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vm::json
