/*
 * Takes the pictures out of an Office package, which is a zip archive, and either returns them as
 * base64 or writes them into a folder. Both ways open the archive, map media entries to slide
 * numbers if it is a presentation, and then run the same walk in archive order. The walk filters
 * the entries and hands each kept picture to a callback, which numbers, hashes and records it and
 * answers false to stop at the image cap. A picture that cannot be read or decoded is logged and
 * passed over, but a package that cannot be opened or a file that cannot be written raises
 * CommandError.
 */
#include "commands/extract_images/office_images.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "formats/file_bytes.hpp"
#include "formats/images/image_size.hpp"
#include "formats/zip/zip_reader.hpp"
#include "lib/ipc.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kavi::extract_images {

namespace fs = std::filesystem;
using formats::EntryFailure;
using formats::ZipArchive;

nlohmann::ordered_json to_json(const OfficeImage& i) {
  nlohmann::ordered_json j;
  j["index"] = i.index;
  j["mimeType"] = i.mime_type;
  // null when no slide is known for the picture, as in any package that is not a presentation.
  j["page"] = i.page ? nlohmann::ordered_json(*i.page) : nlohmann::ordered_json(nullptr);
  j["width"] = i.width;
  j["height"] = i.height;
  j["dataBase64"] = i.data_base64;
  j["sha256"] = i.sha256;
  return j;
}

nlohmann::ordered_json to_json(const SavedOfficeImage& i) {
  nlohmann::ordered_json j;
  j["index"] = i.index;
  j["mimeType"] = i.mime_type;
  j["page"] = i.page ? nlohmann::ordered_json(*i.page) : nlohmann::ordered_json(nullptr);
  j["width"] = i.width;
  j["height"] = i.height;
  j["relPath"] = i.rel_path;
  j["absPath"] = i.abs_path;
  j["sha256"] = i.sha256;
  return j;
}

namespace {
std::string ascii_lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which bytes above 127 are where
  // char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // from_chars takes no plus sign, so one is removed first. The whole rest must be a number that
  // fits: "12" gives 12, while "12a", "" and "4294967296" give nothing.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

const char* extension_for(const std::string& mime) {
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/png") return "png";
  if (mime == "image/gif") return "gif";
  if (mime == "image/bmp") return "bmp";
  // Catches whatever is not named above, which is only webp among the types
  // image_mime_from_extension returns. A type added there needs its own line here, or its files
  // would be saved as webp.
  return "webp";
}

std::unique_ptr<ZipArchive> open_package(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CommandError(fmt::format("Failed to open '{}': {}", path, formats::system_error_text(errno)));
  auto archive = ZipArchive::from_fd(fd);
  if (!archive) throw CommandError(fmt::format("Failed to read zip '{}': {}", path, archive.error()));
  return std::move(archive.value());
}

bool is_presentation(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& n) {
    return n == "ppt/presentation.xml" || n.rfind("ppt/slides/slide", 0) == 0;
  });
}

// One picture that passed every check, ready to be recorded.
struct Kept {
  std::string name;
  std::string mime;
  std::string bytes;
  formats::ImageSize size;
};

// Walks the media entries and hands each kept picture to `keep` until it answers false.
template <class Keep>
void walk_pictures(const ZipArchive& archive, const OfficeImageLimits& limits, const char* label, bool index_in_log,
                   Keep&& keep) {
  std::uint64_t n = archive.entry_count();
  for (std::uint64_t i = 0; i < n; ++i) {
    auto name = archive.name(i);
    // The name tests come first because they are cheap; only an entry with a media path and a
    // known extension is decompressed.
    if (!name || !is_media_entry(*name)) continue;
    auto mime = image_mime_from_extension(*name);
    if (!mime) continue;
    auto entry = archive.read(i, formats::kMaxEntryBytes);
    // An oversized entry is reported apart from other read failures, with the limit shifted from
    // bytes to MB.
    if (!entry && entry.failure().kind == EntryFailure::TooLarge) {
      log_line(fmt::format("[{}] read '{}' failed: larger than {} MB", label, *name, formats::kMaxEntryBytes >> 20));
      continue;
    }
    if (!entry) {
      if (index_in_log)
        log_line(fmt::format("[{}] zip entry {} read failed: {}", label, i, entry.error()));
      else
        log_line(fmt::format("[{}] zip entry read failed: {}", label, entry.error()));
      continue;
    }
    auto size = formats::read_image_size(entry.value());
    if (!size) {
      log_line(fmt::format("[{}] decode '{}' failed: {}", label, *name, size.error()));
      continue;
    }
    // One short side is enough to drop a picture, and this happens without a log line: with
    // minimums of 50 by 50, a 400 by 20 rule is left out.
    if (size.value().width < limits.min_width || size.value().height < limits.min_height) continue;
    if (!keep(Kept{*name, *mime, std::move(entry.value()), size.value()})) return;
  }
}

// Walks both paths part by part, so only whole folder names match. "/p/out/img-1.png" against "/p"
// gives "out/img-1.png"; against "/p/ou" the second folder differs and the bare file name
// "img-1.png" is the answer.
std::string rel_path_of(const fs::path& file, const fs::path& rel_to) {
  auto f = file.begin();
  for (auto r = rel_to.begin(); r != rel_to.end(); ++r, ++f) {
    // A path such as "/p/" ends in an empty part, which would match nothing in the file's path and
    // force the fallback.
    if (r->empty() && std::next(r) == rel_to.end()) break;  // trailing separator
    if (f == file.end() || *f != *r) return utf8_lossy(file.filename().string());
  }
  std::string out;
  for (; f != file.end(); ++f) {
    if (f->empty()) continue;
    if (!out.empty()) out += '/';
    out += utf8_lossy(f->string());
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}
}  // namespace

bool is_media_entry(const std::string& name) {
  std::string lower = ascii_lower(name);
  return lower.rfind("ppt/media/", 0) == 0 || lower.rfind("word/media/", 0) == 0 || lower.rfind("xl/media/", 0) == 0;
}

std::optional<std::string> image_mime_from_extension(const std::string& name) {
  // Only the part after the last slash is searched, so a dot in a folder name is not taken for the
  // start of an extension.
  std::string last = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  auto dot = last.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string ext = ascii_lower(last.substr(dot + 1));
  if (ext == "jpeg" || ext == "jpg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string base64_standard(std::string_view bytes) {
  // Four characters for every three bytes begun: 4 bytes give 4 * (6 / 3) = 8. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator, and its return value
  // does not count it.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::unordered_map<std::string, std::optional<std::uint32_t>> read_slide_image_targets(const ZipArchive& archive) {
  constexpr std::string_view kPrefix = "ppt/slides/_rels/slide", kSuffix = ".xml.rels";
  std::unordered_map<std::string, std::optional<std::uint32_t>> map;
  for (const auto& name : archive.names()) {
    // The length test must come first: it keeps prefix and suffix from overlapping and the
    // subtraction below from wrapping round.
    if (name.size() < kPrefix.size() + kSuffix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    // "ppt/slides/_rels/slide12.xml.rels" leaves "12", so slide 12. If the middle is not a number,
    // its pictures are still entered, but without a page.
    auto slide = parse_u32(std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
    auto read = formats::read_zip_entry_text(archive, name);
    if (!read) continue;
    const std::string& text = read.value();
    std::size_t from = 0;
    for (;;) {
      std::size_t at = text.find("Target=\"", from);
      if (at == std::string::npos) break;
      // 8 is the length of the searched text, so start is the first character of the value.
      std::size_t start = at + 8;
      std::size_t end = text.find('"', start);
      if (end == std::string::npos) break;
      std::string target = text.substr(start, end - start);
      // Moved on before the tests below, since their continue would otherwise find the same
      // attribute again without end.
      from = end + 1;
      // Targets are relative to ppt/slides, so "../media/image1.png" becomes
      // "ppt/media/image1.png". Other forms, such as web links, are skipped.
      if (target.rfind("../", 0) != 0) continue;
      std::string key = "ppt/" + target.substr(3);
      // A picture used on several slides keeps the slide whose relations file is read last, in
      // archive order.
      if (is_media_entry(key)) map[key] = slide;
    }
  }
  return map;
}

std::vector<OfficeImage> extract_office_images(const std::string& path, const OfficeImageLimits& limits) {
  auto archive = open_package(path);
  auto names = archive->names();
  std::unordered_map<std::string, std::optional<std::uint32_t>> slides;
  if (is_presentation(names)) slides = read_slide_image_targets(*archive);
  std::vector<OfficeImage> out;
  walk_pictures(*archive, limits, "extract_office_images", true, [&](Kept k) {
    OfficeImage img;
    // Counted from the pictures already kept, so the numbers run 1, 2, 3 without gaps for skipped
    // entries.
    img.index = static_cast<std::uint32_t>(out.size() + 1);
    img.mime_type = k.mime;
    if (auto it = slides.find(k.name); it != slides.end()) img.page = it->second;
    img.width = k.size.width;
    img.height = k.size.height;
    img.data_base64 = base64_standard(k.bytes);
    img.sha256 = sha256_hex(k.bytes);
    out.push_back(std::move(img));
    // Tested after the picture is stored: with a cap of 3 the third is still returned, and then
    // the walk ends.
    if (out.size() >= limits.max_images) {
      log_line(fmt::format("[extract_office_images] reached max_images={} cap; remaining skipped", limits.max_images));
      return false;
    }
    return true;
  });
  return out;
}

std::vector<SavedOfficeImage> extract_and_save_office_images(const std::string& source_path,
                                                             const std::string& dest_dir, const std::string& rel_to,
                                                             const OfficeImageLimits& limits) {
  auto archive = open_package(source_path);
  auto names = archive->names();
  std::unordered_map<std::string, std::optional<std::uint32_t>> slides;
  if (is_presentation(names)) slides = read_slide_image_targets(*archive);
  std::vector<SavedOfficeImage> out;
  walk_pictures(*archive, limits, "extract_and_save_office_images", false, [&](Kept k) {
    auto counter = static_cast<std::uint32_t>(out.size() + 1);
    // The name depends only on the counter and the type, so a second run into the same folder
    // replaces an earlier img-1.png, which O_TRUNC empties first.
    std::string file_name = fmt::format("img-{}.{}", counter, extension_for(k.mime));
    struct stat st {};
    // Looked at only once a picture is kept, so a package without usable pictures creates no
    // folder.
    if (::stat(dest_dir.c_str(), &st) != 0) {
      std::error_code ec;
      fs::create_directories(dest_dir, ec);
      if (ec) throw CommandError(fmt::format("create_dir_all '{}': {}", dest_dir, ec.message()));
    }
    fs::path file = fs::path(dest_dir) / file_name;
    {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      bool written = fd >= 0;
      std::size_t done = 0;
      // write may take only part of the bytes, so the loop goes on from done; an interrupted call
      // is simply repeated.
      while (written && done < k.bytes.size()) {
        ssize_t n = ::write(fd, k.bytes.data() + done, k.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          written = false;
          break;
        }
        done += static_cast<std::size_t>(n);
      }
      // Kept before close can change errno, and it also covers a failed open. An error from close
      // counts only if all went well until then, so the first cause is the one reported.
      int saved = errno;
      if (fd >= 0 && ::close(fd) != 0 && written) {
        written = false;
        saved = errno;
      }
      // The exception leaves the walk and ends the command; files saved for earlier pictures stay
      // in the folder.
      if (!written)
        throw CommandError(
            fmt::format("write '{}': {}", utf8_lossy(file.string()), formats::system_error_text(saved)));
    }
    SavedOfficeImage img;
    img.index = counter;
    img.mime_type = k.mime;
    if (auto it = slides.find(k.name); it != slides.end()) img.page = it->second;
    img.width = k.size.width;
    img.height = k.size.height;
    img.abs_path = utf8_lossy(file.string());
    img.rel_path = rel_path_of(file, fs::path(rel_to));
    img.sha256 = sha256_hex(k.bytes);
    out.push_back(std::move(img));
    if (out.size() >= limits.max_images) {
      log_line(fmt::format("[extract_and_save_office_images] reached max_images={} cap; skipped rest",
                           limits.max_images));
      return false;
    }
    return true;
  });
  return out;
}

}  // namespace kavi::extract_images
