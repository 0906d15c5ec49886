// Generates the embedded asset table from a front-end folder:
//   zorvi_asset_gen --dir <folder> --name <identifier> --out <file.cpp> [--truncate <path>]...
// Rows are sorted by path bytes; bodies are Brotli at quality 11; script hashes cover the plain
// bytes of every ".js" and ".mjs" file. "--truncate" cuts a body short (for tests of broken rows).
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_index.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBrotliQuality = 11;

struct Row {
  std::string path;
  std::vector<std::uint8_t> body;
  std::string script_hash;  // empty unless a script
};

bool read_file(const fs::path& p, std::vector<std::uint8_t>& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(), plain.data(),
                             &size, out.data()))
    return false;
  out.resize(size);
  return true;
}

std::string script_hash(const std::vector<std::uint8_t>& plain) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(plain.data(), plain.size(), digest, &len, EVP_sha256(), nullptr)) return {};
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Octal escapes have at most three digits, so no following character can extend them.
std::string c_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& o, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) o << "\n   ";
    char buf[8];
    std::snprintf(buf, sizeof buf, " 0x%02x,", bytes[i]);
    o << buf;
  }
  o << "\n";
}

bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

int usage() {
  std::cerr << "usage: zorvi_asset_gen --dir <folder> --name <identifier> --out <file.cpp> [--truncate <path>]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, name, out_path;
  std::set<std::string> truncate;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--dir") dir = argv[++i];
    else if (a == "--name") name = argv[++i];
    else if (a == "--out") out_path = argv[++i];
    else if (a == "--truncate") truncate.insert(argv[++i]);
    else return usage();
  }
  if (dir.empty() || out_path.empty() || !is_identifier(name)) return usage();

  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::cerr << "zorvi_asset_gen: " << dir << " is not a folder\n";
    return 1;
  }

  std::vector<Row> rows;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string rel = fs::relative(it->path(), dir, ec).generic_string();
    if (ec) break;
    Row row;
    row.path = "/" + rel;
    std::vector<std::uint8_t> plain;
    if (!read_file(it->path(), plain)) {
      std::cerr << "zorvi_asset_gen: cannot read " << it->path() << "\n";
      return 1;
    }
    if (!compress(plain, row.body)) {
      std::cerr << "zorvi_asset_gen: cannot compress " << it->path() << "\n";
      return 1;
    }
    if (truncate.erase(row.path) > 0) row.body.resize(row.body.size() / 2);
    if (row.path.ends_with(".js") || row.path.ends_with(".mjs")) {
      row.script_hash = script_hash(plain);
      if (row.script_hash.empty()) {
        std::cerr << "zorvi_asset_gen: cannot hash " << it->path() << "\n";
        return 1;
      }
    }
    rows.push_back(std::move(row));
  }
  if (ec) {
    std::cerr << "zorvi_asset_gen: cannot list " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  if (!truncate.empty()) {
    std::cerr << "zorvi_asset_gen: no file " << *truncate.begin() << " to truncate\n";
    return 1;
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.path < b.path; });

  std::vector<std::string_view> paths;
  for (const Row& r : rows) paths.push_back(r.path);
  auto index = zorvi::context::build_asset_index(paths);
  if (!index) {
    std::cerr << "zorvi_asset_gen: " << index.error() << "\n";
    return 1;
  }

  std::ostringstream o;
  o << "// Generated by zorvi_asset_gen; do not edit.\n"
       "#include <cstdint>\n\n"
       "#include \"context/asset_table.h\"\n\n"
       "namespace {\n\n"
       "using zorvi::context::AssetEntry;\n"
       "using zorvi::context::Displacement;\n"
       "using zorvi::context::ScriptHash;\n"
       "using zorvi::context::ScriptHashKind;\n\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    o << "// " << c_string(rows[i].path) << "\nconstexpr std::uint8_t kBody" << i << "[] = {";
    write_bytes(o, rows[i].body);
    o << "};\n\n";
  }
  std::size_t scripts = 0;
  if (!rows.empty()) {
    o << "constexpr AssetEntry kEntries[] = {\n";
    for (std::size_t i = 0; i < rows.size(); ++i)
      o << "    {" << c_string(rows[i].path) << ", {kBody" << i << ", sizeof kBody" << i << "}},\n";
    o << "};\n\nconstexpr Displacement kDisplacements[] = {\n";
    for (const auto& d : index->displacements) o << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
    o << "};\n\nconstexpr std::uint32_t kSlots[] = {";
    for (std::size_t i = 0; i < index->slots.size(); ++i) o << (i % 16 == 0 ? "\n   " : "") << ' ' << index->slots[i] << "u,";
    o << "\n};\n\n";
    for (const Row& r : rows) scripts += r.script_hash.empty() ? 0 : 1;
  }
  if (scripts > 0) {
    o << "constexpr ScriptHash kScriptHashes[] = {\n";
    for (const Row& r : rows)
      if (!r.script_hash.empty()) o << "    {ScriptHashKind::Script, " << c_string(r.script_hash) << "},\n";
    o << "};\n\n";
  }
  o << "}  // namespace\n\nnamespace zorvi::assets {\n\n"
    << "zorvi::context::AssetTable " << name << "() noexcept {\n"
    << "  return zorvi::context::AssetTable(\n";
  if (rows.empty()) {
    o << "      {}, zorvi::context::AssetIndex{}, {});\n";
  } else {
    o << "      kEntries, zorvi::context::AssetIndex{" << index->key << "ull, kDisplacements, kSlots},\n"
      << "      " << (scripts > 0 ? "kScriptHashes" : "{}") << ");\n";
  }
  o << "}\n\n}  // namespace zorvi::assets\n";

  std::string tmp = out_path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << o.str();
    if (!f.flush()) {
      std::cerr << "zorvi_asset_gen: cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), out_path.c_str()) != 0) {
    std::cerr << "zorvi_asset_gen: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}
