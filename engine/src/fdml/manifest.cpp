/*
 * Turns the JSON text of a manifest into checked records, then opens the model files those records
 * name and compares their SHA-256 digests. Text passes through Reader into a tree of Value nodes,
 * the decode functions turn that tree into ModelEntry, StageEntry and Manifest, and check_model
 * and check_stage test the rules that span several fields. Problems in the text are thrown as
 * DecodeError and become a returned message in parse_manifest; later stages return std::expected
 * throughout. The file functions share locate, which opens a model file and builds the key for a
 * digest cache that the whole process shares under one mutex.
 */
#include "fdml/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>
#include <unordered_map>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include "text.hpp"

namespace quillan::fdml::manifest {

namespace {

// ---------------------------------------------------------------------------------------------------------
// A small JSON reader that keeps what the manifest rules need and a general-purpose reader drops: repeated
// keys in file order and the line and column at which each value ends.

struct Pos {
  // The column counts the bytes already consumed on the current line, so it is 0 before the first
  // one and names the latest byte after that. A two-byte UTF-8 character adds two.
  std::size_t line = 1, column = 0;
};

// Carries a message and a position from any depth of reading or decoding up to parse_manifest. It
// does not derive from std::exception, so a handler for that type would not catch it.
struct DecodeError {
  std::string message;
  Pos pos;
};

struct Member;

// One node of the parsed tree; `kind` decides which of the other fields holds the content.
// Integers split by sign, so 5 is Unsigned, -5 is Signed and 5.0 is Float, and the decoders rely
// on that split.
struct Value {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object } kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
  std::string s;
  std::vector<Value> items;
  std::vector<Member> members;  // not std::pair, which cannot hold the still incomplete Value
  // Runs parallel to `members`: the position at index m belongs to the key at index m. walk_record
  // uses it to point at the second occurrence of a repeated field.
  std::vector<Pos> key_pos;     // end of each member's key
  Pos end;                      // position of the value's last character
};

struct Member {
  std::string key;
  Value value;
};

class Reader {
 public:
  // Holds only a view, so the text must outlive the Reader. The strings in the resulting tree are
  // copies and do not depend on it.
  explicit Reader(std::string_view text) : text_(text) {}

  // Accepts one value surrounded by optional whitespace and nothing else.
  Value document() {
    Value v = value();
    skip_ws();
    if (at_ < text_.size()) {
      // Consuming the offending character first makes the reported position name it. For `{} x`
      // the error is given at column 4, where the x stands, and not at column 3.
      advance();
      fail("trailing characters");
    }
    return v;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t depth_ = 0;  // lists and objects open around the value being read
  Pos pos_;

  [[noreturn]] void fail(std::string message) { throw DecodeError{std::move(message), pos_}; }

  // Moves the cursor and the position together; reading on without it would put later error
  // positions out of step. The caller must have made sure that at_ is still inside the text.
  char advance() {
    const char c = text_[at_++];
    if (c == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    return c;
  }

  void skip_ws() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      advance();
    }
  }

  // Skips whitespace and returns the next character without consuming it, so callers choose
  // whether to advance before they fail. `what` ends the message when the text runs out.
  char peek_or_eof(const char* what) {
    skip_ws();
    if (at_ >= text_.size()) fail(fmt::format("EOF while parsing {}", what));
    return text_[at_];
  }

  // Consumes the mismatching character before failing, so `nulx` is reported at column 4. What
  // follows the word is left to the caller: `nullx` reads as null and then fails on the x as a
  // trailing character.
  void expect_word(std::string_view word) {
    for (char c : word) {
      if (at_ >= text_.size()) fail("EOF while parsing a value");
      if (advance() != c) fail("expected ident");
    }
  }

  Value value() {
    const char c = peek_or_eof("a value");
    Value v;
    // array and object call value again for their contents, so nesting in the text becomes
    // recursion on the stack, and this test bounds it. It runs before the increment: with a limit
    // of 2, `[[1]]` would be read and the third bracket of `[[[` would fail.
    if ((c == '[' || c == '{') && depth_ == MANIFEST_MAX_DEPTH) {
      advance();
      fail(fmt::format("lists and objects nested more than {} levels deep", MANIFEST_MAX_DEPTH));
    }
    switch (c) {
      case 'n': expect_word("null"); v.kind = Value::Kind::Null; break;
      case 't': expect_word("true"); v.kind = Value::Kind::Bool; v.b = true; break;
      case 'f': expect_word("false"); v.kind = Value::Kind::Bool; v.b = false; break;
      case '"': v.kind = Value::Kind::String; v.s = string(); break;
      case '[': ++depth_; array(v); --depth_; break;
      case '{': ++depth_; object(v); --depth_; break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          number(v);
        } else {
          advance();
          fail("expected value");
        }
    }
    // The reading functions stop right after the last character of the value, so pos_ still names
    // that character here, before any following whitespace is skipped.
    v.end = pos_;
    return v;
  }

  // Follows the JSON number grammar by hand and then converts the matched text. A literal without
  // fraction or exponent is tried as a 64-bit integer first, because a double cannot hold each
  // integer above 2^53 exactly.
  void number(Value& v) {
    const std::size_t start = at_;
    bool is_float = false;
    if (text_[at_] == '-') advance();
    auto digits = [&] {
      std::size_t n = 0;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
        advance();
        ++n;
      }
      return n;
    };
    // A leading zero must stand alone: `0`, `-0` and `0.5` pass, while `01` fails. The second
    // digit is only looked at, so the error position is that of the zero.
    if (at_ < text_.size() && text_[at_] == '0') {
      advance();
      if (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') fail("invalid number");
    } else if (digits() == 0) {
      fail("invalid number");
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      is_float = true;
      advance();
      if (digits() == 0) fail("invalid number");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      is_float = true;
      advance();
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) advance();
      if (digits() == 0) fail("invalid number");
    }
    const std::string_view lit = text_.substr(start, at_ - start);
    // An integer too large for 64 bits falls through to the floating-point case below.
    // 18446744073709551616, one more than the largest unsigned value, becomes a Float, which
    // as_f32 accepts and as_u64 refuses as a wrong type.
    if (!is_float) {
      if (lit[0] != '-') {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), u);
        if (ec == std::errc() && p == lit.data() + lit.size()) {
          v.kind = Value::Kind::Unsigned;
          v.u = u;
          return;
        }
      } else {
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), i);
        if (ec == std::errc() && p == lit.data() + lit.size()) {
          v.kind = Value::Kind::Signed;
          v.i = i;
          return;
        }
      }
    }
    v.kind = Value::Kind::Float;
    // strtod needs a terminated string and `lit` is a view into the middle of the text, hence the
    // copy. A literal such as 1e999 comes back as infinity and is refused on the next line.
    v.d = std::strtod(std::string(lit).c_str(), nullptr);
    if (!std::isfinite(v.d)) fail("number out of range");
  }

  // Appends one code point as one to four UTF-8 bytes. U+00E9 takes the second branch: 0xE9 >> 6
  // is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9. string refuses lone surrogates before
  // calling this.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_ >= text_.size()) fail("EOF while parsing a string");
      const char c = advance();
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else fail("invalid escape");
    }
    return v;
  }

  // Copies bytes through unchanged apart from escapes, so whether the raw bytes form valid UTF-8
  // is not decided here; load_manifest tests that before parsing.
  std::string string() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) fail("EOF while parsing a string");
      const char c = advance();
      if (c == '"') return out;
      // Where char is signed, the bytes of multi-byte characters are negative and would compare as
      // below 0x20 without the cast.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) fail("EOF while parsing a string");
      switch (advance()) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          // Code points above U+FFFF are written in JSON as two escapes, a leading surrogate
          // followed by a trailing one. The second escape must come directly after the first, or
          // the string is refused.
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (at_ + 1 < text_.size() && text_[at_] == '\\' && text_[at_ + 1] == 'u') {
              advance();
              advance();
              const std::uint32_t lo = hex4();
              if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              fail("lone leading surrogate in hex escape");
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("lone trailing surrogate in hex escape");
          }
          put_utf8(out, cp);
          break;
        }
        default: fail("invalid escape");
      }
    }
  }

  // Entered with the cursor on the opening bracket. The empty list is handled before the loop, so
  // after a comma a value is required and `[1,]` fails on the closing bracket.
  void array(Value& v) {
    v.kind = Value::Kind::Array;
    advance();
    if (peek_or_eof("a list") == ']') {
      advance();
      return;
    }
    for (;;) {
      v.items.push_back(value());
      const char c = peek_or_eof("a list");
      advance();
      if (c == ']') return;
      if (c != ',') fail("expected `,` or `]`");
    }
  }

  // Keeps repeated keys as separate members in file order. Whether a repeat is an error depends on
  // the target, which the reader does not know: walk_record refuses repeated fields and as_map
  // lets the last one win.
  void object(Value& v) {
    v.kind = Value::Kind::Object;
    advance();
    if (peek_or_eof("an object") == '}') {
      advance();
      return;
    }
    for (;;) {
      if (peek_or_eof("an object") != '"') {
        advance();
        fail("key must be a string");
      }
      std::string key = string();
      // Taken before the colon is looked for, while pos_ still names the closing quote of the key.
      v.key_pos.push_back(pos_);
      if (peek_or_eof("an object") != ':') {
        advance();
        fail("expected `:`");
      }
      advance();
      Value item = value();
      v.members.push_back(Member{std::move(key), std::move(item)});
      const char c = peek_or_eof("an object");
      advance();
      if (c == '}') return;
      if (c != ',') fail("expected `,` or `}`");
    }
  }
};

// ---------------------------------------------------------------------------------------------------------
// Decoding into the records.

std::string shortest_f64(double v) {
  // Without a format argument to_chars gives the shortest text that reads back as the same double.
  // That needs at most 24 characters, so 64 always suffice and ec is not examined.
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

std::string unexpected_text(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.b);
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", v.u);
    case Value::Kind::Signed: return fmt::format("integer `{}`", v.i);
    case Value::Kind::Float: return fmt::format("floating point `{}`", shortest_f64(v.d));
    case Value::Kind::String: return fmt::format("string \"{}\"", v.s);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

// Reports the end of the value rather than its start, because that is the position the tree keeps.
[[noreturn]] void type_error(const Value& v, std::string_view expected) {
  throw DecodeError{fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected), v.end};
}

std::string as_string(const Value& v) {
  if (v.kind != Value::Kind::String) type_error(v, "a string");
  return v.s;
}

// `max` narrows the accepted range and `name` is the type name shown in the message. A number that
// is an integer but out of range gives "invalid value", while any other kind, including 3.0, gives
// "invalid type".
std::uint64_t as_u64(const Value& v, std::uint64_t max, std::string_view name) {
  if (v.kind == Value::Kind::Unsigned) {
    if (v.u > max) throw DecodeError{fmt::format("invalid value: integer `{}`, expected {}", v.u, name), v.end};
    return v.u;
  }
  // Literals with a minus sign are the source of the Signed kind, so no value of this kind is
  // accepted for an unsigned field, whatever its size.
  if (v.kind == Value::Kind::Signed) {
    throw DecodeError{fmt::format("invalid value: integer `{}`, expected {}", v.i, name), v.end};
  }
  type_error(v, name);
}

// Integers are accepted as well, so a threshold may be written as 1 instead of 1.0. Values that a
// float cannot hold exactly are rounded, as 16777217 is to 16777216.
float as_f32(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Unsigned: return static_cast<float>(v.u);
    case Value::Kind::Signed: return static_cast<float>(v.i);
    case Value::Kind::Float: return static_cast<float>(v.d);
    default: type_error(v, "f32");
  }
}

bool as_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) type_error(v, "a boolean");
  return v.b;
}

std::vector<std::string> as_strings(const Value& v) {
  if (v.kind != Value::Kind::Array) type_error(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : v.items) out.push_back(as_string(item));
  return out;
}

// An explicit null has the same effect as leaving the key out. Fields read through plain as_string
// refuse null instead.
std::optional<std::string> opt_string(const Value& v) {
  if (v.kind == Value::Kind::Null) return std::nullopt;
  return as_string(v);
}

std::optional<float> opt_f32(const Value& v) {
  if (v.kind == Value::Kind::Null) return std::nullopt;
  return as_f32(v);
}

template <typename T, typename F>
std::map<std::string, T> as_map(const Value& v, F&& decode) {
  // For a repeated key the last value wins, but the earlier ones are still decoded and can still
  // fail. The result is sorted by key, so the later checks meet models and stages in key order and
  // not in file order.
  if (v.kind != Value::Kind::Object) type_error(v, "a map");
  std::map<std::string, T> out;
  for (const auto& [key, item] : v.members) out.insert_or_assign(key, decode(item));
  return out;
}

// Walks a record given as an object or as an array of its fields in declaration order. `fields` lists the
// keys; `required` how many leading fields the array form must hold at least (the rest have defaults);
// `set(index, value)` stores one field. Missing required keys are reported in declaration order.
template <typename F>
void walk_record(const Value& v, std::string_view record, const std::vector<std::string_view>& fields,
                 const std::vector<bool>& is_required, F&& set) {
  // In the object form fields may come in any order and unknown keys are skipped, even when
  // repeated. A known key given twice is an error, since neither value has a claim over the other.
  if (v.kind == Value::Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t m = 0; m < v.members.size(); ++m) {
      const auto& [key, item] = v.members[m];
      auto it = std::find(fields.begin(), fields.end(), key);
      if (it == fields.end()) continue;
      const auto index = static_cast<std::size_t>(it - fields.begin());
      if (seen[index]) throw DecodeError{fmt::format("duplicate field `{}`", key), v.key_pos[m]};
      seen[index] = true;
      set(index, item);
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (is_required[f] && !seen[f]) throw DecodeError{fmt::format("missing field `{}`", fields[f]), v.end};
    }
    return;
  }
  if (v.kind == Value::Kind::Array) {
    const std::string expected = fmt::format("struct {} with {} elements", record, fields.size());
    // The minimum length reaches up to the last required field, so optional fields before it must
    // be present too. Manifest has its flags set to true, false, true, true, which makes 4 the
    // minimum although `name` may be left out of an object.
    std::size_t needed = 0;
    for (std::size_t f = 0; f < fields.size(); ++f)
      if (is_required[f]) needed = f + 1;
    if (v.items.size() < needed) {
      throw DecodeError{fmt::format("invalid length {}, expected {}", v.items.size(), expected), v.end};
    }
    if (v.items.size() > fields.size()) {
      throw DecodeError{fmt::format("invalid length {}, expected fewer elements in array", v.items.size()),
                        v.end};
    }
    // Elements map to fields by position. Trailing fields that the array does not reach keep the
    // defaults they were constructed with.
    for (std::size_t f = 0; f < v.items.size(); ++f) set(f, v.items[f]);
    return;
  }
  type_error(v, fmt::format("struct {}", record));
}

ModelFile decode_model_file(const Value& v) {
  ModelFile out;
  walk_record(v, "ModelFile", {"file", "sha256"}, {true, true}, [&](std::size_t f, const Value& item) {
    if (f == 0) out.file = as_string(item);
    else out.sha256 = as_string(item);
  });
  return out;
}

// Null and a missing key both mean that the model has no select rule. Here only `threshold` is
// mandatory; that exactly one of `map` and `plane` is given is tested in check_model, where the
// produced names are known.
std::optional<SelectEntry> decode_select(const Value& v) {
  if (v.kind == Value::Kind::Null) return std::nullopt;
  SelectEntry out;
  walk_record(v, "SelectEntry", {"plane", "map", "threshold"}, {false, false, true},
              [&](std::size_t f, const Value& item) {
                if (f == 0) out.plane = opt_string(item);
                else if (f == 1) out.map = opt_string(item);
                else out.threshold = as_f32(item);
              });
  return out;
}

ModelEntry decode_model(const Value& v) {
  ModelEntry m;
  // Three things must stay in step: the order of these names, the flags in `required` and the case
  // numbers in the switch below. The order also defines the array form of the record, so inserting
  // a name in the middle changes the meaning of existing arrays.
  static const std::vector<std::string_view> fields = {
      "version", "files", "inputs", "image_channels", "output", "out_channels", "tile", "overlap", "batch",
      "pre", "post", "select", "pipeline", "rgb", "rules", "two_pass", "clamp_unit"};
  static const std::vector<bool> required = {true, true, true, true, true, true, false, false, false,
                                             false, false, false, false, false, false, false, false};
  constexpr std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
  walk_record(v, "ModelEntry", fields, required, [&](std::size_t f, const Value& item) {
    switch (f) {
      case 0: m.version = as_string(item); break;
      case 1: m.files = as_map<ModelFile>(item, decode_model_file); break;
      case 2: m.inputs = as_strings(item); break;
      case 3: m.image_channels = as_u64(item, u64max, "u64"); break;
      case 4: m.output = as_string(item); break;
      case 5: m.out_channels = as_u64(item, u64max, "u64"); break;
      case 6: m.tile = as_u64(item, u64max, "u64"); break;
      case 7: m.overlap = as_u64(item, u64max, "u64"); break;
      case 8: m.batch = as_u64(item, u64max, "u64"); break;
      case 9: m.pre = as_strings(item); break;
      case 10: m.post = as_strings(item); break;
      case 11: m.select = decode_select(item); break;
      case 12: m.pipeline = opt_string(item); break;
      case 13: m.rgb = opt_string(item); break;
      case 14: m.rules = opt_string(item); break;
      case 15: m.two_pass = opt_f32(item); break;
      case 16: m.clamp_unit = as_bool(item); break;
    }
  });
  return m;
}

// `cond` maps names to numbers. check_stage later matches those names against the `cond:` inputs
// of the model that the stage uses.
StageEntry decode_stage(const Value& v) {
  StageEntry s;
  walk_record(v, "StageEntry", {"model", "cond", "grain"}, {true, false, false},
              [&](std::size_t f, const Value& item) {
                if (f == 0) s.model = as_string(item);
                else if (f == 1) s.cond = as_map<float>(item, as_f32);
                else s.grain = opt_f32(item);
              });
  return s;
}

Manifest decode_manifest(const Value& v) {
  Manifest out;
  walk_record(v, "Manifest", {"schema", "name", "models", "stages"}, {true, false, true, true},
              [&](std::size_t f, const Value& item) {
                // The cast loses nothing, because as_u64 has already refused values above
                // 0xFFFFFFFF.
                if (f == 0) out.schema = static_cast<std::uint32_t>(as_u64(item, 0xFFFFFFFFu, "u32"));
                else if (f == 1) out.name = as_string(item);
                else if (f == 2) out.models = as_map<ModelEntry>(item, decode_model);
                else out.stages = as_map<StageEntry>(item, decode_stage);
              });
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Consistency checks.

std::string_view stage_name(std::string_view entry) { return entry.substr(0, entry.find(':')); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The transparent comparator std::less<> lets the sets be searched with a string_view, without
// building a string for each lookup.
struct Produced {
  std::set<std::string, std::less<>> maps, planes;
};

// Does two jobs: tells whether the name is a known pre stage, and adds the maps or planes that the
// stage yields to `produced`. remove_bright is known but adds nothing, hence its place in the
// final condition. A new pre stage must be entered here with its outputs, or inputs that refer to
// them will be refused.
bool is_pre_stage(std::string_view name, Produced& produced) {
  if (name == "psf_map") {
    produced.maps.insert({"sky", "noise_sigma", "fwhm", "ellipticity", "star_mask"});
  } else if (name == "noise_map") {
    produced.maps.insert({"sky", "noise_sigma"});
  } else if (name == "signal_map") {
    produced.maps.insert({"sky", "noise_sigma", "significance"});
  } else if (name == "star_maps") {
    produced.planes.insert({"M", "S", "R"});
  } else if (name == "fwhm_grid") {
    produced.planes.insert("fwhm5");
  } else if (name == "saturation") {
    produced.planes.insert("sat");
  } else if (name == "noise_ratio") {
    produced.planes.insert("noise_ratio");
  } else if (name != "remove_bright") {
    return false;
  }
  return true;
}

bool is_post_stage(std::string_view name) {
  static constexpr std::string_view names[] = {"no_holes",    "harmonize",      "compose_sr",     "psf_cleanup",
                                               "between_floor", "keep_saturated", "local_mean_lock"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Compares only the part of each entry before the first colon, so an entry `star_maps:x` counts as
// star_maps. An entry without a colon is compared whole.
bool has_name(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return stage_name(e) == name; });
}

std::string option_text(const std::optional<std::string>& s) {
  return s ? fmt::format("Some(\"{}\")", *s) : std::string("None");
}

// Adds `.0` to whole numbers so that they read as floats: 1 becomes `1.0` and 0.5 stays as it is.
// An e marks exponent notation and an n occurs in both `inf` and `nan`, and those are left alone.
std::string threshold_text(float v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, p);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Returns the first violation found, so the order of the tests decides which message is shown for
// an entry with several problems.
std::expected<void, std::string> check_model(const std::string& name, const ModelEntry& m) {
  auto fail = [&](std::string detail) {
    return std::unexpected(fmt::format("FD-ML manifest model {}: {}", name, detail));
  };
  if (!m.files.contains("fp32")) return fail("files.fp32 is required");
  // Testing the paths here makes a bad one fail while the manifest is parsed, before any model
  // file is opened.
  for (const auto& [precision, f] : m.files)
    if (!is_plain_model_path(f.file))
      return fail(fmt::format("files.{} file \"{}\" must name a file inside the models folder (plain names "
                              "joined by '/', no absolute path, no '.' or '..')",
                              precision, f.file));
  if (m.image_channels != 1 && m.image_channels != 3) {
    return fail(fmt::format("image_channels must be 1 or 3, got {}", m.image_channels));
  }
  Produced produced;
  // This pass collects the outputs of the whole `pre` list for the input and select tests further
  // down. Unknown names add nothing and are reported by the next loop.
  for (const auto& e : m.pre) (void)is_pre_stage(stage_name(e), produced);
  bool star_maps_seen = false;
  for (const auto& e : m.pre) {
    const auto n = stage_name(e);
    // The second pass needs only the yes or no answer, so the outputs go into a throwaway set and
    // `produced` stays as the first pass left it.
    Produced scratch;
    if (!is_pre_stage(n, scratch)) return fail(fmt::format("unknown pre stage {}", n));
    // Position matters here: star_maps must come earlier in the list, and finding it later is not
    // enough.
    if (n == "remove_bright" && !star_maps_seen) return fail("remove_bright needs star_maps before it");
    if (n == "star_maps") star_maps_seen = true;
  }
  for (const auto& e : m.post) {
    const auto n = stage_name(e);
    if (!is_post_stage(n)) return fail(fmt::format("unknown post stage {}", n));
  }
  // compose_sr links the two lists: it requires star_maps among the pre stages, and psf_cleanup
  // and harmonize are accepted only when it is present itself.
  const bool compose = has_name(m.post, "compose_sr");
  if (compose && !has_name(m.pre, "star_maps")) return fail("compose_sr needs the star_maps pre stage");
  if (has_name(m.post, "psf_cleanup") && !compose) return fail("psf_cleanup runs after compose_sr");
  if (has_name(m.post, "harmonize") && !compose) return fail("harmonize runs after compose_sr");
  if (has_name(m.post, "keep_saturated") && !has_name(m.pre, "saturation")) {
    return fail("keep_saturated needs the saturation pre stage");
  }
  const bool has_image = std::find(m.inputs.begin(), m.inputs.end(), "image") != m.inputs.end();
  const bool has_image_u = std::find(m.inputs.begin(), m.inputs.end(), "image_u") != m.inputs.end();
  // The two flags are equal when both inputs are present and also when neither is, so one
  // comparison refuses both cases.
  if (has_image == has_image_u) return fail("inputs need exactly one of `image` / `image_u`");
  if (has_image_u && m.image_channels != 1) return fail("`image_u` takes one image plane (image_channels = 1)");
  for (const auto& in : m.inputs) {
    // `cond:` inputs pass unexamined, because their values belong to the stage and not to the
    // model. check_stage tests them.
    if (in == "image" || in == "image_u" || starts_with(in, "cond:")) continue;
    // Without a pipeline a `tile:` input matches none of the later prefixes and ends as an unknown
    // input channel.
    if (starts_with(in, "tile:") && m.pipeline) continue;
    if (starts_with(in, "map:")) {
      // The prefix `map:` is 4 characters long, so `map:sky` leaves `sky`. That name must be among
      // the outputs gathered from the pre stages, as with `plane:` below.
      const std::string_view rest = std::string_view(in).substr(4);
      if (!produced.maps.contains(rest)) {
        return fail(fmt::format("input {} needs a pre stage that produces map {}", in, rest));
      }
      continue;
    }
    if (starts_with(in, "plane:")) {
      const std::string_view rest = std::string_view(in).substr(6);
      if (!produced.planes.contains(rest)) {
        return fail(fmt::format("input {} needs a pre stage that produces plane {}", in, rest));
      }
      continue;
    }
    return fail(fmt::format("unknown input channel {}", in));
  }
  // stars, starless and image have to return as many channels as the image has, while image_u
  // returns one and requires the image_u input. An unknown output name leaves the flag false and
  // gets the same message.
  bool output_ok = false;
  if (m.output == "stars" || m.output == "starless" || m.output == "image") {
    output_ok = m.out_channels == m.image_channels;
  } else if (m.output == "image_u") {
    output_ok = m.out_channels == 1 && has_image_u;
  }
  if (!output_ok) {
    return fail(fmt::format("output {} with out_channels {} does not fit image_channels {} / inputs", m.output,
                            m.out_channels, m.image_channels));
  }
  if (m.select) {
    const auto& s = *m.select;
    // Stays false when both names are given and when neither is, as well as when the single name
    // is not produced by a pre stage.
    bool ok = false;
    if (s.map && !s.plane) ok = produced.maps.contains(*s.map);
    if (s.plane && !s.map) ok = produced.planes.contains(*s.plane);
    if (!ok) {
      return fail(fmt::format("select needs exactly one produced `map` or `plane`, got SelectEntry {{ map: {}, "
                              "plane: {}, threshold: {} }}",
                              option_text(s.map), option_text(s.plane), threshold_text(s.threshold)));
    }
  }
  if (auto geometry = check_tile_geometry(m.tile, m.overlap); !geometry) return geometry;
  if (m.tile > TILE_MAX) return fail(fmt::format("tile {} is more than the {} pixels a tile may have", m.tile, TILE_MAX));
  return {};
}

// Tests one stage against the models of the same manifest. parse_manifest calls it after
// check_model has passed for the models, so only the link between the two remains to be examined.
std::expected<void, std::string> check_stage(const std::string& key, const StageEntry& s, const Manifest& m) {
  static constexpr std::string_view names[] = {"denoise",   "starless",          "deblur_v1",
                                               "deblur_v2", "deblur_v1+denoise", "deblur_v2+denoise",
                                               "deblur_denoise_combined"};
  if (std::find(std::begin(names), std::end(names), key) == std::end(names)) {
    return std::unexpected(fmt::format("FD-ML manifest: unknown stage {}", key));
  }
  auto model = m.models.find(s.model);
  if (model == m.models.end()) {
    return std::unexpected(fmt::format("FD-ML manifest stage {} names missing model {}", key, s.model));
  }
  for (const auto& in : model->second.inputs) {
    // A stage must give a number for each conditional input of its model: `cond:strength` looks up
    // `strength` in the stage's `cond` map. Extra entries in that map are not reported.
    if (starts_with(in, "cond:") && !s.cond.contains(in.substr(5))) {
      return std::unexpected(fmt::format("FD-ML manifest stage {}: model input {} has no cond value", key, in));
    }
  }
  if (key == "starless" && model->second.output != "stars" && model->second.output != "starless") {
    return std::unexpected("FD-ML manifest: the starless stage needs a stars or starless model");
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Model files.

struct DigestKey {
  // Path, length and modification time together stand for the contents of a file in the digest
  // cache. When one of them changes, the lookup misses and the file is hashed again; the older
  // entry stays in the map.
  std::string path;
  std::uint64_t length = 0;
  unsigned __int128 mtime_ns = 0;
  bool operator<(const DigestKey& o) const {
    if (path != o.path) return path < o.path;
    if (length != o.length) return length < o.length;
    return mtime_ns < o.mtime_ns;
  }
};

// Guards digest_cache; lock it around each access, including the use of an iterator into the map.
// As a function-local static it is initialised once, on first use, even when several threads
// arrive together.
std::mutex& digest_mutex() {
  static std::mutex m;
  return m;
}
std::map<DigestKey, std::string>& digest_cache() {
  static std::map<DigestKey, std::string> cache;
  return cache;
}

std::string sys_error(int err) { return std::generic_category().message(err); }

// read_in_chunks uses EFBIG for its own limit, so that number gets a message of its own here
// instead of the system's text.
std::string read_error(int err) { return err == EFBIG ? "the file grew while it was read" : sys_error(err); }

// An open file descriptor, closed when dropped.
struct Fd {
  // -1 means that nothing is owned. The type can be moved but not copied, so a descriptor has one
  // owner and is closed once.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // Swapping hands the old descriptor to the source object, whose destructor closes it.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the open file to its end in 1 MiB chunks, handing each to sink; the
// system's error number on failure, EFBIG when it holds more than `limit`
// bytes (a file that grows while it is read).
template <class Sink>
std::expected<void, int> read_in_chunks(int fd, std::uint64_t limit, Sink&& sink) {
  std::vector<unsigned char> buf(1'048'576);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is not a failure, so the read is
      // tried again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Tested before the chunk is handed on, so the sink receives at most `limit` bytes in total. A
    // file of exactly `limit` bytes passes. One that ends early is not an error here.
    if (total > limit) return std::unexpected(EFBIG);
    sink(buf.data(), static_cast<std::size_t>(n));
  }
  return {};
}

// Opens `relative` (plain names, checked by the manifest) below the folder `dir`
// for reading, resolving every link and refusing one that leads out of the
// folder; a FIFO or device opens without blocking, for its refusal.
std::expected<Fd, int> open_beneath(const std::filesystem::path& dir, const std::string& relative) {
  // An empty path stands for the current directory. O_DIRECTORY makes the open fail at once when
  // `dir` names something other than a folder.
  Fd base(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base.fd < 0) return std::unexpected(errno);
  constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // Zeroed as a whole because the kernel refuses the call when fields that do not apply, such as
  // the mode without file creation, are set.
  struct open_how how {};
  how.flags = flags;
  // With RESOLVE_BENEATH the kernel checks each step of the lookup itself and fails with EXDEV
  // when one would leave the base folder. Links that stay inside it still work.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, base.fd, relative.c_str(), &how, sizeof how);
  if (fd >= 0) return Fd(static_cast<int>(fd));
  // ENOSYS and EPERM lead to the fallback; EPERM is included because system call filters in
  // containers may answer an unfamiliar call with it. Other errors describe the file itself and
  // are returned.
  if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);
  // A kernel without openat2: resolve both and compare, then open the resolved
  // file without following a link put in its place meanwhile.
  char* folder = ::realpath(dir.empty() ? "." : dir.c_str(), nullptr);
  if (folder == nullptr) return std::unexpected(errno);
  // realpath returns memory from malloc, so the text is copied into a string and the original
  // freed right away. The same is done for the file below.
  const std::string root = folder;
  std::free(folder);
  char* file = ::realpath((dir / relative).c_str(), nullptr);
  if (file == nullptr) return std::unexpected(errno);
  const std::string resolved = file;
  std::free(file);
  // The trailing slash keeps sibling folders apart: without it /data/models would also match
  // /data/models2/x. The root folder already ends in a slash and gets no second one.
  const std::string prefix = root == "/" ? root : root + "/";
  // Uses the same error number as the kernel does for this case, so locate needs one message for
  // both ways of opening.
  if (!resolved.starts_with(prefix)) return std::unexpected(EXDEV);
  Fd opened(::open(resolved.c_str(), flags | O_NOFOLLOW));
  if (opened.fd < 0) return std::unexpected(errno);
  return opened;
}

// Changes only A to Z and so does not depend on the locale, which is enough for hex digits.
std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

struct Located {
  std::filesystem::path path;
  // Points into the ModelEntry passed to locate, which must therefore outlive this object.
  const ModelFile* entry = nullptr;
  DigestKey key;
  Fd file;  // open for reading
};

// The model file of `precision`, opened inside the models folder: a regular
// file of at most MODEL_FILE_MAX_BYTES.
std::expected<Located, std::string> locate(const std::filesystem::path& dir, const ModelEntry& model,
                                           std::string_view precision) {
  auto it = model.files.find(std::string(precision));
  if (it == model.files.end()) {
    return std::unexpected(fmt::format("model {} has no {} file", model.version, precision));
  }
  Located out;
  out.entry = &it->second;
  out.path = dir / it->second.file;
  const auto fail = [&](std::string why) {
    return std::unexpected(fmt::format("FD-ML model {}: {}", out.path.string(), why));
  };
  // ModelEntry can also be filled in by a caller without going through parse_manifest, so the path
  // rule is applied again before the file is opened.
  if (!is_plain_model_path(it->second.file))
    return fail("the file must lie inside the models folder (plain names, no absolute path, no '..')");
  auto opened = open_beneath(dir, it->second.file);
  if (!opened) {
    if (opened.error() == EXDEV) return fail("leads outside the models folder");
    if (opened.error() == ELOOP) return fail("a link leads outside the models folder, or too many links");
    return fail(sys_error(opened.error()));
  }
  out.file = std::move(*opened);
  struct stat st {};
  // Asks the open descriptor and not the path, so type, size and time describe the very file that
  // is read afterwards, even if the name is given to another file in between.
  if (::fstat(out.file.fd, &st) != 0) return fail(sys_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > MODEL_FILE_MAX_BYTES)
    return fail(fmt::format("{} bytes, more than the {} bytes a model file may hold", st.st_size,
                            MODEL_FILE_MAX_BYTES));
  out.key.path = out.path.string();
  out.key.length = static_cast<std::uint64_t>(st.st_size);
  // The key is unsigned, so a time before 1970 is left as 0. Otherwise seconds and nanoseconds are
  // joined: 1 s and 5 ns give 1000000005. The 128-bit type keeps the multiplication from
  // overflowing for large second counts.
  if (st.st_mtim.tv_sec >= 0) {
    out.key.mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                       static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  }
  return out;
}

// `digest` must be lower-case hex as Sha256::hex writes it. The manifest's text may use upper case
// and have whitespace around it, but the message shows it as it was written. On success the path
// is handed through as the caller's result.
std::expected<std::filesystem::path, std::string> compare(const Located& at, const std::string& digest) {
  const std::string_view expected = trim_ws(at.entry->sha256);
  if (expected.size() != digest.size() || to_lower_ascii(expected) != digest) {
    return std::unexpected(fmt::format("FD-ML model {} SHA-256 mismatch: manifest {}, file {}", at.path.string(),
                                       at.entry->sha256, digest));
  }
  return at.path;
}

// Call update any number of times and then hex once, since hex finishes the computation. The
// object owns the OpenSSL context and frees it, so copying is disabled.
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    std::string out;
    // The width of 2 with zero fill keeps the leading zero of small bytes: 0x0a gives `0a`. The 32
    // bytes of SHA-256 thus become 64 characters, the length compare expects.
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }
};

}  // namespace

// Does not touch the file system: `dir` is only stored in the result. The exceptions of the reader
// and the decoders are converted here, so callers receive malformed text as an error value.
std::expected<Manifest, std::string> parse_manifest(std::string_view text, const std::filesystem::path& dir) {
  Manifest m;
  try {
    Reader reader(text);
    const Value doc = reader.document();
    m = decode_manifest(doc);
  } catch (const DecodeError& e) {
    return std::unexpected(fmt::format("FD-ML manifest is not valid: {} at line {} column {}", e.message,
                                       e.pos.line, e.pos.column));
  }
  // Runs after decoding, so a manifest with another schema number whose fields also do not fit is
  // reported as a decoding error first.
  if (m.schema != MANIFEST_SCHEMA) {
    return std::unexpected(fmt::format("FD-ML manifest schema {} (engine reads {})", m.schema, MANIFEST_SCHEMA));
  }
  // Models come before stages because check_stage looks into the model a stage names and relies on
  // that entry having been checked.
  for (const auto& [name, model] : m.models) {
    if (auto ok = check_model(name, model); !ok) return std::unexpected(ok.error());
  }
  for (const auto& [key, stage] : m.stages) {
    if (auto ok = check_stage(key, stage, m); !ok) return std::unexpected(ok.error());
  }
  m.dir = dir;
  return m;
}

std::expected<Manifest, std::string> load_manifest(const std::filesystem::path& dir) {
  const auto path = dir / "manifest.json";
  auto fail = [&](std::string why) {
    return std::unexpected(fmt::format("FD-ML manifest {}: {}", path.string(), why));
  };
  auto text = quillan::text::read_text_file(path, MANIFEST_MAX_BYTES, "manifest");
  if (!text) return fail(text.error());
  // Must precede parsing, since the reader copies string bytes as they are and they end up in
  // names and messages.
  if (!quillan::text::valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return parse_manifest(*text, dir);
}

std::expected<void, std::string> check_tile_geometry(std::uint64_t tile, std::uint64_t overlap) {
  // Dividing the tile avoids the overflow that doubling a huge overlap could cause, and gives the
  // same answer for odd sizes: tile 5 allows overlap 2, as 5 / 2 is 2, and refuses 3.
  if (tile < 2 || overlap > tile / 2) {
    return std::unexpected(
        fmt::format("invalid tile geometry tile={} overlap={} (need tile >= 2, 2*overlap <= tile)", tile, overlap));
  }
  return {};
}

std::expected<StageModel, std::string> lookup_stage(const Manifest& manifest, std::string_view stage) {
  auto it = manifest.stages.find(std::string(stage));
  if (it == manifest.stages.end()) {
    return std::unexpected(fmt::format("FD-ML manifest {} has no {} stage", manifest.dir.string(), stage));
  }
  auto model = manifest.models.find(it->second.model);
  if (model == manifest.models.end()) {
    // Cannot happen after the manifest checks; kept as a message rather than undefined behaviour.
    return std::unexpected(
        fmt::format("FD-ML manifest stage {} names missing model {}", it->first, it->second.model));
  }
  // The result holds pointers into `manifest`, so it is valid only while that object lives and its
  // maps keep these entries.
  return StageModel{&model->first, &it->second, &model->second};
}

std::uint64_t model_in_channels(const ModelEntry& model) {
  std::uint64_t n = 0;
  // `image` counts with its number of planes and other inputs count as one channel. With 3 image
  // channels, the inputs `image`, `map:sky` and `cond:x` make 5.
  for (const auto& in : model.inputs) n += in == "image" ? model.image_channels : 1;
  return n;
}

std::string sha256_hex(const void* data, std::size_t size) {
  Sha256 h;
  h.update(data, size);
  return h.hex();
}

// Confirms the file's digest without keeping its contents. The file is opened and its metadata
// read on each call, but its bytes are hashed only when the cache has no digest for that metadata.
std::expected<std::filesystem::path, std::string> verify_model_file(const std::filesystem::path& dir,
                                                                    const ModelEntry& model,
                                                                    std::string_view precision) {
  auto at = locate(dir, model, precision);
  if (!at) return std::unexpected(at.error());
  {
    std::lock_guard lock(digest_mutex());
    auto hit = digest_cache().find(at->key);
    // The cache holds what the file hashes to and not whether it passed, so the comparison is
    // repeated. Two entries with different expected digests can share one cached value.
    if (hit != digest_cache().end()) return compare(*at, hit->second);
  }
  Sha256 h;
  // The lock is not held while reading, so a large file does not hold up other threads. Two
  // threads may then hash the same file and store its digest in turn. The length seen at opening
  // is the limit, so growth in the meantime ends in an error.
  if (auto r = read_in_chunks(at->file.fd, at->key.length, [&](const unsigned char* p, std::size_t n) { h.update(p, n); });
      !r)
    return std::unexpected(fmt::format("{}: {}", at->path.string(), read_error(r.error())));
  const std::string digest = h.hex();
  {
    std::lock_guard lock(digest_mutex());
    digest_cache().insert_or_assign(at->key, digest);
  }
  return compare(*at, digest);
}

// Unlike verify_model_file this does not consult the cache: the digest is computed from the same
// bytes that are returned. It does store the result, which can spare a later verify_model_file
// call the read.
std::expected<VerifiedModel, std::string> load_verified_model(const std::filesystem::path& dir,
                                                              const ModelEntry& model,
                                                              std::string_view precision) {
  auto at = locate(dir, model, precision);
  if (!at) return std::unexpected(at.error());
  auto bytes = std::make_shared<std::vector<std::byte>>();
  try {
    // Reserving the full length up front turns a lack of memory into a message. Because the read
    // is limited to the same length, the inserts below never need to reallocate.
    bytes->reserve(at->key.length);
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("{}: {} bytes do not fit in memory", at->path.string(), at->key.length));
  }
  if (auto r = read_in_chunks(at->file.fd, at->key.length,
                              [&](const unsigned char* p, std::size_t n) {
                                const auto* b = reinterpret_cast<const std::byte*>(p);
                                bytes->insert(bytes->end(), b, b + n);
                              });
      !r)
    return std::unexpected(fmt::format("{}: {}", at->path.string(), read_error(r.error())));
  const std::string digest = sha256_hex(bytes->data(), bytes->size());
  // Only a digest of the bytes as they were read is remembered, under the metadata seen before the read.
  if (bytes->size() == at->key.length) {
    // A file that became shorter during the read does not match the length in its key, so its
    // digest is left out of the cache. It is still compared below.
    std::lock_guard lock(digest_mutex());
    digest_cache().insert_or_assign(at->key, digest);
  }
  auto path = compare(*at, digest);
  if (!path) return std::unexpected(path.error());
  // Reached only after the digest matched. The buffer is handed over through its shared pointer
  // without copying the bytes.
  return VerifiedModel{*path, std::move(bytes)};
}

// Requires names joined by single slashes. `a/b.bin` passes; `/a`, `a//b`, `a/` and `a/../b` do
// not. A NUL byte is refused because the system calls take C strings and would see the path end
// there.
bool is_plain_model_path(std::string_view file) {
  if (file.empty() || file.front() == '/' || file.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = file.find('/', start);
    // When no slash is left, the count is npos and the part runs to the end of the text. For
    // `net/m.bin` the parts are `net`, from 0 to 3, and then `m.bin` from 4 on.
    const std::string_view part = file.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace quillan::fdml::manifest
