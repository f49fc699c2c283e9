/*
 * Builds the JSON text of a run report by hand and puts output files on disk. A Writer appends to
 * one string and remembers a text error, so run_report_json emits the whole report and checks once
 * at the end. The preview is compressed completely in memory before its file is opened, so a codec
 * failure leaves the destination alone. The remaining functions work on top of suite_files:
 * write_output resolves the target, reserves a temporary, lets a callback fill it and then commits
 * it, while temporary_beside and untouched serve a caller that reserves a file now and later asks
 * whether it was used.
 */
#include "output.hpp"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <jpeglib.h>
#include "suite_files.hpp"
#include "text.hpp"

namespace quillan::output {

namespace {

class Writer {
 public:
  std::string out;
  std::string error;

  void indent(int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

  void string(std::string_view s) {
    // The first bad string is remembered and writing goes on, so code that emits fields needs no
    // check after each one.
    if (!quillan::text::valid_utf8(s) && error.empty()) error = "run report text is not valid UTF-8";
    quillan::text::append_json_string(out, s);
  }

  // Members of one object: each call writes the separator of the previous member.
  struct Object {
    Writer& w;
    int level;
    bool first = true;
    // The first member follows the brace with a bare newline, later ones with a comma. The caller
    // must append the value to w.out before the next key or close.
    void key(std::string_view k) {
      w.out += first ? "\n" : ",\n";
      first = false;
      w.indent(level + 1);
      w.string(k);
      w.out += ": ";
    }
    // With no members the newline and indent are left out, so the object closes as {}.
    void close() {
      if (!first) {
        w.out += '\n';
        w.indent(level);
      }
      w.out += '}';
    }
  };
  Object open_object(int level) {
    out += '{';
    // The Object refers to this Writer and must not outlive it. Its level is the depth of the
    // closing brace; members sit one deeper.
    return Object{*this, level};
  }

  // `each` appends one element's text itself and receives the level its first line already has, so
  // it can indent its further lines. With level 2, elements start at 6 spaces and the closing
  // bracket at 4.
  template <typename T, typename F>
  void array(const std::vector<T>& items, int level, F&& each) {
    if (items.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      indent(level + 1);
      each(items[i], level + 1);
      out += i + 1 < items.size() ? ",\n" : "\n";
    }
    indent(level);
    out += ']';
  }
};

// A timing becomes a two-element array, label then seconds. Its opening bracket gets no indent
// because Writer::array has already written one.
void timing(Writer& w, const StageTiming& t, int level) {
  w.out += "[\n";
  w.indent(level + 1);
  w.string(t.label);
  w.out += ",\n";
  w.indent(level + 1);
  w.out += json_seconds(t.seconds);
  w.out += '\n';
  w.indent(level);
  w.out += ']';
}

void tiling(Writer& w, const TilingStats& t, int level) {
  auto o = w.open_object(level);
  o.key("tile"); w.out += fmt::format("{}", t.tile);
  o.key("overlap"); w.out += fmt::format("{}", t.overlap);
  o.key("tiles_total"); w.out += fmt::format("{}", t.tiles_total);
  o.key("tiles_run"); w.out += fmt::format("{}", t.tiles_run);
  o.key("model_seconds"); w.out += json_seconds(t.model_seconds);
  o.key("assemble_seconds"); w.out += json_seconds(t.assemble_seconds);
  o.key("total_seconds"); w.out += json_seconds(t.total_seconds);
  o.key("band_bytes"); w.out += fmt::format("{}", t.band_bytes);
  o.close();
}

}  // namespace

std::string json_seconds(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string sci(buf, end);
  const auto e = sci.find('e');
  // The decimal exponent is read back from the scientific text: 0.00001 prints as 1e-05, which
  // gives -5 and so still takes plain notation.
  const int exponent = std::stoi(sci.substr(e + 1));
  if (exponent >= -5 && exponent <= 15) {
    auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string fixed(buf, fend);
    if (fixed.find('.') == std::string::npos) fixed += ".0";
    return fixed;
  }
  // Drops the zero padding that to_chars gives the exponent: 2.5e-07 becomes 2.5e-7.
  return fmt::format("{}e{}{}", sci.substr(0, e), exponent < 0 ? '-' : '+', std::abs(exponent));
}

std::expected<std::string, std::string> run_report_json(const RunReport& r) {
  Writer w;
  auto o = w.open_object(0);
  o.key("stage"); w.string(r.stage);
  o.key("model"); w.string(r.model);
  o.key("version"); w.string(r.version);
  o.key("file"); w.string(r.file);
  o.key("sha256"); w.string(r.sha256);
  o.key("precision"); w.string(r.precision);
  o.key("provider"); w.string(r.provider);
  o.key("width"); w.out += fmt::format("{}", r.width);
  o.key("height"); w.out += fmt::format("{}", r.height);
  o.key("planes"); w.out += fmt::format("{}", r.planes);
  o.key("read_seconds"); w.out += json_seconds(r.read_seconds);
  o.key("write_seconds"); w.out += json_seconds(r.write_seconds);
  o.key("wall_seconds"); w.out += json_seconds(r.wall_seconds);
  o.key("timings");
  {
    // Levels follow the nesting: this object is at 1, so its arrays are at 2, while notes belongs
    // to the root object and is at 1.
    auto t = w.open_object(1);
    t.key("pre"); w.array(r.timings.pre, 2, [&](const StageTiming& s, int l) { timing(w, s, l); });
    t.key("tiling"); w.array(r.timings.tiling, 2, [&](const TilingStats& s, int l) { tiling(w, s, l); });
    t.key("post"); w.array(r.timings.post, 2, [&](const StageTiming& s, int l) { timing(w, s, l); });
    t.key("post_seconds"); w.out += json_seconds(r.timings.post_seconds);
    t.key("total_seconds"); w.out += json_seconds(r.timings.total_seconds);
    t.close();
  }
  o.key("notes"); w.array(r.notes, 1, [&](const std::string& s, int) { w.string(s); });
  o.close();
  if (!w.error.empty()) return std::unexpected(w.error);
  return std::move(w.out);
}

namespace {

// libjpeg's error manager extended by a jump target and a message. mgr must stay the first member,
// because on_jpeg_error casts the library's pointer to it back to JpegError.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Takes the place of libjpeg's default error_exit, which ends the process. It must not return to
// the library, so it jumps to the setjmp in write_preview_jpeg.
void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

}  // namespace

std::expected<void, std::string> write_preview_jpeg(const std::filesystem::path& path,
                                                    const std::vector<std::vector<float>>& planes,
                                                    std::size_t width, std::size_t height) {
  if (planes.empty() || width == 0 || height == 0) return std::unexpected("empty picture for a JPEG preview");
  // Tested before the products and casts below, so width * height cannot wrap and both sizes fit
  // JDIMENSION.
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    return std::unexpected(fmt::format("picture {}x{} is too large for a JPEG preview", width, height));
  }
  for (const auto& p : planes) {
    if (p.size() != width * height) return std::unexpected("preview planes do not match the picture size");
  }
  const std::vector<float>& r = planes[0];
  // One plane, and likewise two, is repeated into all three channels as grey. Planes after the
  // third are not drawn, though their size was checked above.
  const std::vector<float>& g = planes.size() >= 3 ? planes[1] : planes[0];
  const std::vector<float>& b = planes.size() >= 3 ? planes[2] : planes[0];
  auto byte = [](float v) -> unsigned char {
    // NaN would pass through min and max unchanged, and converting it to an integer is undefined.
    // For ordinary values, 0.5 gives trunc(127.5 + 0.5) = 128.
    if (std::isnan(v)) return 0;
    const double c = std::min(std::max(static_cast<double>(v), 0.0), 1.0);
    return static_cast<unsigned char>(std::trunc(c * 255.0 + 0.5));
  };

  jpeg_compress_struct cinfo{};
  JpegError err{};
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  // Created before setjmp, so the jump back does not skip its destructor.
  std::vector<unsigned char> row(width * 3);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return std::unexpected(std::string(err.message));
  }
  jpeg_create_compress(&cinfo);
  // libjpeg allocates and grows this buffer. The pointer and size are final after
  // jpeg_finish_compress, and freeing it is left to this function.
  jpeg_mem_dest(&cinfo, &mem, &mem_size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t i = y * width + x;
      row[3 * x] = byte(r[i]);
      row[3 * x + 1] = byte(g[i]);
      row[3 * x + 2] = byte(b[i]);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);

  std::string failure;
  const int fd = suite_files::open_fresh(path.string());
  if (fd < 0) {
    failure = std::generic_category().message(errno);
  } else {
    std::size_t off = 0;
    // write may take fewer bytes than offered, so off advances by what was taken; an interrupted
    // call repeats the same range.
    while (off < mem_size && failure.empty()) {
      const ssize_t n = ::write(fd, mem + off, mem_size - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = std::generic_category().message(errno);
      else off += static_cast<std::size_t>(n);
    }
    // close can report a delayed write error, so it counts as a failure too, but does not displace
    // an earlier message.
    if (::close(fd) != 0 && failure.empty()) failure = std::generic_category().message(errno);
  }
  std::free(mem);
  if (!failure.empty()) return std::unexpected(fmt::format("{}: {}", path.string(), failure));
  return {};
}

std::expected<OutputTarget, std::string> resolve_output(const std::filesystem::path& path) {
  auto t = suite_files::resolve_output(path.string());
  if (!t) return std::unexpected(t.error());
  OutputTarget out;
  out.file = t->file;
  out.exists = t->exists;
  out.dev = t->exists ? t->dev : t->folder_dev;
  out.ino = t->exists ? t->ino : t->folder_ino;
  out.mode = t->mode;
  return out;
}

std::expected<ReservedTemporary, std::string> temporary_beside(const std::filesystem::path& file,
                                                              const std::filesystem::path& shown) {
  suite_files::Target target;
  target.file = file.string();
  auto temp = suite_files::create_temporary(target, shown.string());
  if (!temp) return std::unexpected(temp.error());
  struct stat st {};
  // The identity is read from the open descriptor, so it belongs to the file just created,
  // whatever bears the name later. If fstat fails, zeros are stored.
  const bool known = ::fstat(temp->fd, &st) == 0;
  ::close(temp->fd);
  return ReservedTemporary{temp->path, known ? st.st_dev : dev_t(0), known ? st.st_ino : ino_t(0)};
}

bool untouched(const ReservedTemporary& temp) {
  struct stat st {};
  // lstat judges a symbolic link as itself, so it fails the regular-file test. Device and inode
  // tell the reserved file from another empty one moved onto the name; a failed lstat counts as
  // gone.
  return ::lstat(temp.path.c_str(), &st) != 0 ||
         (st.st_dev == temp.dev && st.st_ino == temp.ino && S_ISREG(st.st_mode) && st.st_size == 0);
}

std::expected<void, std::string> write_output(
    const std::filesystem::path& path,
    const std::function<std::expected<void, std::string>(const std::filesystem::path& temporary)>& write) {
  auto target = suite_files::resolve_output(path.string());
  if (!target) return std::unexpected(target.error());
  auto temp = suite_files::create_temporary(*target, path.string());
  if (!temp) return std::unexpected(temp.error());
  ::close(temp->fd);
  // The callback opens the file by path. -1 marks the descriptor as closed, since the system may
  // reuse its number.
  temp->fd = -1;
  auto written = write(temp->path);
  // Runs only after the callback succeeded. Its own failure lands in the same cleanup, so either
  // way the temporary is unlinked.
  if (written) written = suite_files::commit_temporary(*temp, *target, path.string());
  if (!written) {
    (void)::unlink(temp->path.c_str());
    return std::unexpected(quillan::text::replace_all(written.error(), temp->path, path.string()));
  }
  return {};
}

}  // namespace quillan::output
