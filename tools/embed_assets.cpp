// embed_assets: turns the built front end (a folder such as ui/dist) into one C++ source that
// defines vm::assets::all(), so the program carries its web files inside the executable.
//
//   embed_assets <dist-folder> <output.cpp>
//
// Every regular file below the folder becomes one Asset: its path from the folder's root with a
// leading "/", a MIME type by extension and its bytes as a string literal. The output is written
// to a sibling temporary file and renamed, and left untouched when its contents would not change.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;  // "/index.html", "/assets/index-1a2b3c.js"
  fs::path file;
};

struct MimeRule {
  std::string_view ext;
  std::string_view mime;
};

constexpr MimeRule kMimeRules[] = {
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string_view mime_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string ext = lower(path.substr(dot + 1));
  for (const MimeRule& rule : kMimeRules) {
    if (rule.ext == ext) return rule.mime;
  }
  return "application/octet-stream";
}

// A served path must be plain: "/" then segments of printable ASCII without "\", and no "." or
// ".." segment, so that it can never name something outside the front end.
bool plain_path(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// Appends `bytes` as the body of a C++ string literal (without the quotes), broken into adjacent
// literals of about `width` characters. Printable ASCII stays as it is; everything else becomes a
// three-digit octal escape, which cannot swallow the character after it as a hex escape would.
void append_literal(std::string& out, std::string_view bytes, std::size_t width = 1000) {
  static constexpr char kOct[] = "01234567";
  std::size_t line = 0;
  out += '"';
  for (unsigned char c : bytes) {
    if (line >= width) {
      out += "\"\n\"";
      line = 0;
    }
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
      line += 2;
    } else if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
      line += 1;
    } else {
      out += '\\';
      out += kOct[(c >> 6) & 7];
      out += kOct[(c >> 3) & 7];
      out += kOct[c & 7];
      line += 4;
    }
  }
  out += '"';
}

bool read_file(const fs::path& file, std::string& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: embed_assets <dist-folder> <output.cpp>");
  const fs::path root = argv[1];
  const fs::path output = argv[2];

  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    return fail("the front-end build folder " + root.string() + " does not exist");
  }

  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) {
      return fail("not a regular file: " + it->path().string());
    }
    const std::string path = "/" + it->path().lexically_relative(root).generic_string();
    if (!plain_path(path)) return fail("file name that cannot be served: " + it->path().string());
    entries.push_back({path, it->path()});
  }
  if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
  std::ranges::sort(entries, {}, &Entry::path);
  if (!std::ranges::binary_search(entries, std::string("/index.html"), {}, &Entry::path)) {
    return fail("no index.html in " + root.string() + "; did the front-end build run?");
  }

  std::string out;
  out += "// Generated by embed_assets from the front-end build; do not edit.\n";
  out += "#include \"base/assets.hpp\"\n\nnamespace vm::assets {\nnamespace {\n\n";
  std::vector<std::size_t> sizes;
  std::string bytes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!read_file(entries[i].file, bytes)) {
      return fail("cannot read " + entries[i].file.string());
    }
    sizes.push_back(bytes.size());
    out += "// " + entries[i].path + "\n";
    out += "const unsigned char kData" + std::to_string(i) + "[] =\n";
    append_literal(out, bytes);
    out += ";\n\n";
  }
  out += "constexpr Asset kAssets[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += "    {";
    append_literal(out, entries[i].path);
    out += ", ";
    append_literal(out, mime_for(entries[i].path));
    out += ", {kData" + std::to_string(i) + ", " + std::to_string(sizes[i]) + "}},\n";
  }
  out += "};\n\n}  // namespace\n\nstd::span<const Asset> all() { return kAssets; }\n\n";
  out += "}  // namespace vm::assets\n";

  std::string current;
  if (fs::exists(output, ec) && read_file(output, current) && current == out) return 0;

  fs::create_directories(output.parent_path(), ec);
  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    file.close();
    if (!file) {
      fs::remove(temp, ec);
      return fail("cannot write " + temp.string());
    }
  }
  fs::rename(temp, output, ec);
  if (ec) {
    const std::string reason = ec.message();
    fs::remove(temp, ec);
    return fail("cannot replace " + output.string() + ": " + reason);
  }
  return 0;
}
