#include "base/json_read.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace vm::json {
namespace {

// Builds an ordered_json document and refuses duplicate keys and nesting deeper than
// `kMaxJsonDepth`. The depth is checked as each object or array opens, so a document of millions
// of brackets is refused after the first few dozen bytes, before any deep tree exists. Parse
// errors are reported by position only, so no part of the text ends up in the message.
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
    stack_.push_back({obj, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) {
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
    stack_.push_back({arr, {}, {}});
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
    std::unordered_set<std::string> keys;
    std::string pending_key;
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

  Json* open(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      got_value_ = true;
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_object()) {
      Json& slot = (*f.value)[f.pending_key];
      slot = std::move(v);
      return &slot;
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
