#pragma once
// Desktop-entry files ("[Desktop Entry]" launchers), as the desktop shortcut and the autostart
// entry write and read them: value escaping, the Exec line's quoting, writing a file whole under a
// temporary name, and reading the values and the Exec line back.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::platform::desktop_entry {

// True when the text holds a C0 control character or DEL.
bool has_control_character(std::string_view text);

// Fails with "the {what} is empty" or "the {what} cannot be written into a launcher" (text that
// is not UTF-8 or holds control characters).
std::expected<void, std::string> check_text(std::string_view what, std::string_view text);

// A string value of the file: backslashes doubled, a leading space kept as "\s".
std::string entry_value(std::string_view text);

// One argument of the Exec line, in double quotes: the characters the Exec rules reserve inside
// quotes (" ` $ \) are escaped with a backslash and "%" (a field code) is doubled. The result is
// still to be escaped as a string value (entry_value).
std::string exec_argument(std::string_view text);

// The values of the "[Desktop Entry]" group, keyed by their names, string escapes undone ("\s",
// "\n", "\t", "\r", "\\"). Comments, blank lines, other groups and localised keys ("Name[de]")
// are skipped; a later key of the same name wins. None when the text has no such group.
std::optional<std::map<std::string, std::string>> read_entry(std::string_view text);

// The arguments of an Exec value (string escapes already undone): split at unquoted spaces; a
// double-quoted argument ends at the next unescaped quote and inside it "\" escapes " ` $ \;
// "%%" stands for "%". None when a quote is left open or an escape is not one of those, or when
// the line holds a field code ("%f", "%u", ...), which only a launcher expands.
std::optional<std::vector<std::string>> split_exec(std::string_view exec);

// Writes `text` to `path` with `mode` (less the umask): whole, flushed, under a hidden temporary
// name in the same folder (made when missing), then renamed into place. With `replace` false an
// existing file at `path` is never replaced: it is left as it is and the result is success. The
// error is the system's text.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view text, mode_t mode, bool replace);

}  // namespace vm::platform::desktop_entry
