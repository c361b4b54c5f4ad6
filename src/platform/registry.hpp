#pragma once
// The Windows registry, as far as the program uses it: typed values under keys of the hives
// HKCU and HKLM; reading a value, listing subkeys and value names, creating a key, writing and
// deleting a value, and deleting a key with everything below it.
//
// Names:
// - A key path is relative to its hive, components separated by "\" ("Software\Foo\Bar"); the
//   empty path is the hive itself. An empty component ("A\\B", a leading or trailing "\") is
//   refused with InvalidArgument.
// - Key and value names are matched without regard to the case of ASCII letters and keep the
//   case they were created with; writing an existing value under another case keeps the stored
//   name. Other characters are compared byte for byte (no Unicode case folding).
// - The default value of a key has the empty name "".
// - Names are UTF-8 text.
//
// The 32-bit view of HKLM: the program runs as a 64-bit process, so nothing is redirected. A
// caller that wants what a 32-bit program sees under HKLM\Software\X opens the explicit path
// "Software\WOW6432Node\X" (wow64_32_path() builds it). There is no view flag.
//
// Errors: every operation answers std::expected with a RegistryError. NotFound means that the key
// or value is not there; any other code means that it could not be reached or changed (an access
// error is not "nothing to remove").
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::platform {

enum class Hive { CurrentUser, LocalMachine };

// "HKCU" or "HKLM".
std::string_view hive_name(Hive hive);
// The hive named exactly "HKCU" or "HKLM" (letter case counts); none for anything else.
std::optional<Hive> parse_hive(std::string_view text);

// The value types, numbered as Windows numbers them. A value read from the registry may carry a
// number outside this list; it is kept as it is.
enum class ValueType : std::uint32_t {
  None = 0,            // REG_NONE
  String = 1,          // REG_SZ
  ExpandString = 2,    // REG_EXPAND_SZ
  Binary = 3,          // REG_BINARY
  Dword = 4,           // REG_DWORD (little-endian)
  DwordBigEndian = 5,  // REG_DWORD_BIG_ENDIAN
  Link = 6,            // REG_LINK
  MultiString = 7,     // REG_MULTI_SZ
  Qword = 11,          // REG_QWORD (little-endian)
};

// The type's name as PowerShell's RegistryValueKind spells it: "String", "ExpandString",
// "Binary", "DWord", "MultiString", "QWord", "None"; "Unknown" for any other type.
std::string_view value_type_name(ValueType type);

// One registry value: its type and its data exactly as Windows keeps them (strings as UTF-16LE
// with a terminating NUL, numbers little-endian). The typed constructors build the data the way
// Windows' own API does; `raw` allows any type with any bytes (a DWORD of three bytes, a string
// without its NUL), as a real registry may hold them.
class RegistryValue {
 public:
  // REG_SZ from UTF-8 text; invalid UTF-8 sequences become U+FFFD.
  static RegistryValue string(std::string_view text);
  // REG_EXPAND_SZ; the %VARIABLES% are kept as written, never expanded here.
  static RegistryValue expand_string(std::string_view text);
  // REG_MULTI_SZ: each item with its NUL, then one more NUL.
  static RegistryValue multi_string(const std::vector<std::string>& items);
  static RegistryValue dword(std::uint32_t number);
  static RegistryValue qword(std::uint64_t number);
  static RegistryValue binary(std::vector<std::uint8_t> bytes);
  static RegistryValue raw(ValueType type, std::vector<std::uint8_t> bytes);

  ValueType type() const { return type_; }
  // The data as Windows hands it out for any type (RegQueryValueEx's bytes).
  const std::vector<std::uint8_t>& data() const { return data_; }

  // REG_SZ or REG_EXPAND_SZ as UTF-8, trailing NULs dropped (unpaired UTF-16 surrogates become
  // U+FFFD); none for any other type.
  std::optional<std::string> as_string() const;
  // REG_MULTI_SZ items. The data's trailing NULs are dropped and the rest is split at each NUL,
  // so an empty list and a list of one empty string read alike (as on Windows); none for any
  // other type.
  std::optional<std::vector<std::string>> as_multi_string() const;
  // The value as text: REG_SZ and REG_EXPAND_SZ as as_string() (never expanded), REG_MULTI_SZ
  // with its items joined by "\n"; none for any other type.
  std::optional<std::string> as_text() const;
  // REG_DWORD (little-endian) or REG_DWORD_BIG_ENDIAN (big-endian) holding exactly 4 bytes.
  std::optional<std::uint32_t> as_dword() const;
  // REG_QWORD holding exactly 8 bytes.
  std::optional<std::uint64_t> as_qword() const;

  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;

 private:
  RegistryValue(ValueType type, std::vector<std::uint8_t> data)
      : type_(type), data_(std::move(data)) {}
  ValueType type_ = ValueType::None;
  std::vector<std::uint8_t> data_;
};

enum class RegistryErrc {
  NotFound,         // the key or the value does not exist
  AccessDenied,     // it exists (or may exist) but may not be read or changed
  Io,               // the store could not be read or written
  InvalidData,      // a stored value is damaged and cannot be read
  InvalidArgument,  // a name or key path that the registry cannot hold
};

struct RegistryError {
  RegistryErrc code = RegistryErrc::Io;
  std::string message;  // a one-line text for logs and error messages
};

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

// The path a 32-bit program's view of HKLM\<key> lands at: "WOW6432Node" inserted after a
// leading "Software" component ("Software\X" -> "Software\WOW6432Node\X", "Software" ->
// "Software\WOW6432Node"). A path that does not start with "Software", or already names
// WOW6432Node there, is answered unchanged.
std::string wow64_32_path(std::string_view key);

// The registry. Implementations are safe to call from several threads at once.
class Registry {
 public:
  virtual ~Registry() = default;

  // One value of a key. NotFound when the key or the value does not exist.
  virtual RegistryResult<RegistryValue> read_value(Hive hive, std::string_view key,
                                                   std::string_view name) const = 0;
  // Whether the key exists (a key can be opened). Errors other than its absence are errors.
  virtual RegistryResult<bool> key_exists(Hive hive, std::string_view key) const = 0;
  // The names of the key's direct subkeys in their stored case, sorted without regard to ASCII
  // case. NotFound when the key does not exist.
  virtual RegistryResult<std::vector<std::string>> subkeys(Hive hive,
                                                           std::string_view key) const = 0;
  // The names of the key's values (the default value as ""), in the same order as subkeys().
  virtual RegistryResult<std::vector<std::string>> value_names(Hive hive,
                                                               std::string_view key) const = 0;

  // Creates the key and every missing key above it; an existing key is left alone (success).
  virtual RegistryResult<void> create_key(Hive hive, std::string_view key) = 0;
  // Writes (creates or replaces) a value of an existing key; NotFound when the key does not
  // exist. A replaced value keeps its stored name.
  virtual RegistryResult<void> write_value(Hive hive, std::string_view key, std::string_view name,
                                           const RegistryValue& value) = 0;
  // Deletes one value. NotFound when the key or the value does not exist.
  virtual RegistryResult<void> delete_value(Hive hive, std::string_view key,
                                            std::string_view name) = 0;
  // Deletes the key with all its subkeys and values. NotFound when the key does not exist;
  // InvalidArgument for the hive itself (the empty path).
  virtual RegistryResult<void> delete_tree(Hive hive, std::string_view key) = 0;
};

// The system's own registry (on Linux, the emulation kept in the XDG configuration folder).
Registry& system_registry();

}  // namespace vm::platform
