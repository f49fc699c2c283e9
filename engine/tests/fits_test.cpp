/*
 * Checks FITS reading and writing against files built byte by byte, so that the reader and the
 * writer are not only tested against each other. card, fits_bytes, be16 and big_endian make
 * headers and big-endian samples; the round-trip tests then write with write_fits or
 * FitsRowWriter, read back and compare samples, header cards or whole files. Pipe tests need a
 * second thread, since opening a FIFO blocks until its other end is opened. Each test works in its
 * own TempDir, so the tests share no files.
 */
#include "fits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "test_dir.hpp"

namespace quillan::fits {
namespace {

std::string card(std::string_view key, std::string_view value) { return wcs::fits_card(key, value); }

// A FITS file from raw header cards and raw data bytes (both padded to whole blocks).
std::string fits_bytes(const std::vector<std::string>& cards, const std::string& data, bool end = true) {
  std::string out;
  for (const auto& c : cards) out += c;
  // The helper's card is cut to its first three characters because END carries no value; 77 blanks
  // bring it back to 80.
  if (end) out += card("END", "").substr(0, 3) + std::string(77, ' ');
  // Rounds up to a multiple of 2880: five cards and END are 480 bytes and become one block. The
  // header is filled with blanks, the data with zero bytes, and empty data adds no block.
  out.resize((out.size() + 2879) / 2880 * 2880, ' ');
  std::string d = data;
  d.resize((d.size() + 2879) / 2880 * 2880, '\0');
  return out + d;
}

// A pipe made at `path` and a thread that writes `bytes` into it once a reader opens it.
std::thread feed_pipe(const std::filesystem::path& path, const std::string& bytes) {
  // The thread refers to `bytes`, so the caller must keep the string alive until it has joined the
  // thread.
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return std::thread([path, &bytes] {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (std::size_t off = 0; off < bytes.size();) {
      // A pipe takes only as much as it has room for, so one write may be short and the loop goes
      // on from `off`.
      const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
}

std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

TEST(ReadFits, ScalesIntegersAndParsesCards) {
  test::TempDir dir;
  const auto path = dir.path() / "a.fits";
  // Stored 0x8000 is -32768 and 0x7FFF is 32767 as signed 16-bit values; BZERO 32768 moves them to
  // 0 and 65535.
  test::write_file(path, fits_bytes({card("SIMPLE", "T"), card("BITPIX", "16"), card("NAXIS", "2"),
                                     card("NAXIS1", "2"), card("NAXIS2", "1"), card("BZERO", "32768"),
                                     card("BSCALE", "'2.0'"), card("OBJECT", "'a/b' / comment"),
                                     card("OBSERVER", "'O''Neil  '"), card("DATE", "'2000'"), "COMMENT hello" + std::string(67, ' ')},
                                    be16(0x8000) + be16(0x7FFF)));
  auto img = read_fits(path);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 2u);
  EXPECT_EQ(img->height, 1u);
  ASSERT_EQ(img->planes.size(), 1u);
  // The quoted BSCALE does not read as a number, so the scale stays 1.
  EXPECT_EQ(img->planes[0], (std::vector<float>{0.0f, 65535.0f}));
  EXPECT_EQ(img->header.at("BSCALE"), "2.0");
  EXPECT_EQ(img->header.at("OBJECT"), "a");
  // Two apostrophes inside a string stand for one, and the blanks before the closing one are kept.
  EXPECT_EQ(img->header.at("OBSERVER"), "O'Neil  ");
  EXPECT_FALSE(img->header.contains("COMMENT"));

  auto header = read_fits_header(path);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, img->header);

  // A quoted text that reads as a number stays a string when the card is carried over.
  const auto copy = dir.path() / "copy.fits";
  ASSERT_TRUE(write_fits(copy, img->width, img->height, img->planes, img->header));
  const std::string bytes = test::read_file(copy);
  EXPECT_NE(bytes.find(card("DATE", "'2000'")), std::string::npos);
  EXPECT_NE(bytes.find(card("OBJECT", "'a'")), std::string::npos);
}

TEST(ReadFits, DoubledApostrophesSurviveRoundTrips) {
  test::TempDir dir;
  const auto path = dir.path() / "q.fits";
  // In '''' the outer pair are the quotes and the inner pair is one apostrophe; in 'M31''' the
  // last three are a doubled apostrophe and the closing quote.
  test::write_file(path, fits_bytes({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "2"),
                                     card("NAXIS1", "1"), card("NAXIS2", "1"), card("OBJECT", "'it''s M31'"),
                                     card("NOTE", "'M31'''"), card("ONE", "''''"), card("EMPTY", "''")},
                                    std::string(1, '\x05')));
  auto first = read_fits(path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->header.at("OBJECT"), "it's M31");
  EXPECT_EQ(first->header.at("NOTE"), "M31'");
  EXPECT_EQ(first->header.at("ONE"), "'");
  EXPECT_EQ(first->header.at("EMPTY"), "");
  // Each write doubles the apostrophes once, so repeated copies do not grow.
  FitsImage current = *first;
  for (int round = 0; round < 2; ++round) {
    const auto copy = dir.path() / ("copy" + std::to_string(round) + ".fits");
    ASSERT_TRUE(write_fits(copy, current.width, current.height, current.planes, current.header));
    const std::string bytes = test::read_file(copy);
    EXPECT_NE(bytes.find(card("OBJECT", "'it''s M31'")), std::string::npos);
    EXPECT_NE(bytes.find(card("NOTE", "'M31'''")), std::string::npos);
    auto again = read_fits(copy);
    ASSERT_TRUE(again) << again.error();
    for (const char* key : {"OBJECT", "NOTE", "ONE", "EMPTY"}) {
      EXPECT_EQ(again->header.at(key), first->header.at(key)) << key;
      // `strings` holds the keys whose value was quoted; the writer needs it to quote them again
      // where the text alone would not show it.
      EXPECT_TRUE(again->header.strings.contains(key)) << key;
    }
    current = std::move(*again);
  }
}

TEST(ReadFits, RefusesBadFiles) {
  test::TempDir dir;
  const std::vector<std::string> base = {card("SIMPLE", "T"), card("BITPIX", "-32"), card("NAXIS", "2"),
                                         card("NAXIS1", "3"), card("NAXIS2", "2")};
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
  };
  // Adds cards after the base ones, so a key such as NAXIS1 can occur twice; the expected messages
  // show that the later value counts.
  auto with = [&](std::vector<std::string> extra) {
    auto c = base;
    c.insert(c.end(), extra.begin(), extra.end());
    return c;
  };
  std::vector<std::string> cube = with({card("NAXIS", "3"), card("NAXIS3", "1")});
  std::vector<std::string> wide = with({card("NAXIS1", "1000001")});
  std::vector<std::string> bitpix64 = with({card("BITPIX", "64")});
  // The base image needs 3 * 2 * 4 = 24 bytes, and 48 at BITPIX 64. The last two cases fix the
  // order of checks: with 48 bytes the BITPIX is refused, with 40 the missing data is reported
  // first.
  const Case cases[] = {
      {"small", std::string(100, ' '), "file too small for FITS"},
      {"noend", fits_bytes(base, "", false), "no END card"},
      {"cube", fits_bytes(cube, std::string(24, '\0')),
       "not a plausible 2-D or three-plane image (NAXIS = 3, NAXIS1 = 3, NAXIS2 = 2, NAXIS3 = 1)"},
      {"wide", fits_bytes(wide, std::string(24, '\0')),
       "not a plausible 2-D or three-plane image (NAXIS = 2, NAXIS1 = 1000001, NAXIS2 = 2)"},
      {"many", fits_bytes(with({card("NAXIS", "999")}), std::string(24, '\0')),
       "not a plausible 2-D or three-plane image (NAXIS = 999, NAXIS1 = 3, NAXIS2 = 2)"},
      // A size card that holds no whole number is refused naming it, not rounded.
      {"fraction", fits_bytes(with({card("NAXIS1", "1.5")}), std::string(24, '\0')), "NAXIS1 = 1.5: not a whole number"},
      {"short", fits_bytes(base, "").substr(0, 2880) + std::string(20, '\0'), "truncated pixel data"},
      {"bitpix", fits_bytes(bitpix64, std::string(48, '\0')), "unsupported BITPIX"},
      {"bitpix_short", fits_bytes(bitpix64, "").substr(0, 2880) + std::string(40, '\0'), "truncated pixel data"},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / (c.name + ".fits");
    test::write_file(path, c.bytes);
    auto img = read_fits(path);
    ASSERT_FALSE(img) << c.name;
    EXPECT_EQ(img.error(), path.string() + ": " + c.reason) << c.name;
  }
  auto header = read_fits_header(dir.path() / "noend.fits");
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error(), (dir.path() / "noend.fits").string() + ": truncated FITS header: failed to fill whole buffer");
  EXPECT_FALSE(read_fits(dir.path() / "missing.fits"));

  // A whole (sparse) file whose declared size no machine here holds: refused before anything is allocated.
  const auto huge = dir.path() / "huge.fits";
  test::write_file(huge, fits_bytes(with({card("NAXIS1", "1000000"), card("NAXIS2", "1000000")}), "").substr(0, 2880));
  // Sets the length to the header plus 10^6 * 10^6 * 4 bytes without writing them, so the file
  // passes the check for truncated data and the memory check is reached.
  ASSERT_EQ(::truncate(huge.c_str(), 2880 + off_t{4'000'000'000'000}), 0);
  auto refused = read_fits(huge);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(huge.string() + ": 1000000x1000000x1 float planes (4000.0 GB) exceed the "
                                          "machine's memory ("))
      << refused.error();
}

TEST(ReadFits, EndInSecondBlockPutsDataAt5760) {
  test::TempDir dir;
  // With the blank ones added below, 36 cards of 80 bytes fill the first 2880 bytes exactly, so
  // END opens the second block. A reader that took the data from 2880 would get the letter E and
  // not 7.
  std::vector<std::string> cards = {card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "2"),
                                    card("NAXIS1", "1"), card("NAXIS2", "1")};
  while (cards.size() < 36) cards.push_back(std::string(80, ' '));
  test::write_file(dir.path() / "b.fits", fits_bytes(cards, "\x07"));
  auto img = read_fits(dir.path() / "b.fits");
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->planes[0][0], 7.0f);
}

TEST(WriteFits, LayoutRoundTripAndCarriedCards) {
  test::TempDir dir;
  const auto path = dir.path() / "sub" / "out.fits";
  std::vector<std::vector<float>> planes(3, std::vector<float>(100));
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t i = 0; i < 100; ++i) planes[k][i] = static_cast<float>(k * 1000 + i) * 0.25f - 3.0f;
  // The header mixes cards the writer must set itself (NAXIS3, BITPIX), a COMMENT, a key of nine
  // characters where FITS allows eight, and an FDML value that the extra card replaces.
  FitsHeader header{{"NAXIS3", "7"},     {"BITPIX", "16"},           {"COMMENT", "x"},
                    {"LONGKEYXX", "1"},  {"CTYPE1", "RA---TAN"},     {"CTYPE2", "DEC--TAN"},
                    {"EXPTIME", "120"},  {"FDML", "old"},            {"OBJECT", "2000"}};
  ASSERT_TRUE(write_fits(path, 10, 10, planes, header, ExtraCard{"FDML", "'net abc'"}));
  const std::string bytes = test::read_file(path);
  ASSERT_EQ(bytes.size(), 2880u + 2880u * 1);  // 1200 bytes of data fit one block
  auto card_at = [&](std::size_t i) { return bytes.substr(i * 80, 80); };
  EXPECT_EQ(card_at(0), card("SIMPLE", "T"));
  EXPECT_EQ(card_at(2), card("NAXIS", "3"));
  EXPECT_EQ(card_at(5), card("NAXIS3", "3"));
  EXPECT_EQ(card_at(9), card("FDML", "'net abc'"));
  EXPECT_EQ(bytes.find("LONGKEY"), std::string::npos);
  EXPECT_EQ(bytes.find("'old'"), std::string::npos);
  EXPECT_NE(bytes.find(card("CTYPE1", "'RA---TAN'")), std::string::npos);
  EXPECT_NE(bytes.find(card("EXPTIME", "120")), std::string::npos);
  // Nothing marks this value as a string, so a text that reads as a number is written without
  // quotes; CTYPE1 is no number and gets them.
  EXPECT_NE(bytes.find(card("OBJECT", "2000")), std::string::npos);
  EXPECT_NE(bytes.find(card("RADESYS", "'ICRS'")), std::string::npos);
  EXPECT_EQ(bytes.find("BITPIX  =                   16"), std::string::npos);

  auto back = read_fits(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->planes, planes);
  EXPECT_EQ(back->header.at("FDML"), "net abc");
  EXPECT_EQ(back->header.at("CTYPE1"), "RA---TAN");
}

// Planes larger than the reader's and the writer's chunks, and a reader fed
// through a pipe (a file of unknown size), give the same samples.
TEST(ReadFits, LargePlanesFilesAndPipesAgree) {
  test::TempDir dir;
  const std::size_t w = 1100, h = 1000;
  std::vector<std::vector<float>> planes(3, std::vector<float>(w * h));
  // The period 4093 is odd, so chunks of a power of two samples start at different points of the
  // pattern and a misplaced one shows up; subtracting k keeps the planes apart.
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t i = 0; i < w * h; ++i) planes[k][i] = static_cast<float>(i % 4093) * 0.37f - static_cast<float>(k);
  const auto path = dir.path() / "big.fits";
  ASSERT_TRUE(write_fits(path, w, h, planes, {}));
  auto back = read_fits(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->planes, planes);

  // 16-bit samples: 2.25 Mi of them cross the reader's chunk of 2 Mi.
  const std::size_t side = 1500;
  std::string data;
  for (std::size_t i = 0; i < side * side; ++i) data += be16(static_cast<std::uint16_t>(i * 7));
  const std::string bytes =
      fits_bytes({card("SIMPLE", "T"), card("BITPIX", "16"), card("NAXIS", "2"), card("NAXIS1", "1500"),
                  card("NAXIS2", "1500"), card("BZERO", "32768")},
                 data);
  const auto file = dir.path() / "u16.fits";
  test::write_file(file, bytes);
  const auto pipe = dir.path() / "u16.pipe";
  std::thread writer = feed_pipe(pipe, bytes);
  auto piped = read_fits(pipe);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  writer.join();
  auto direct = read_fits(file);
  ASSERT_TRUE(piped) << piped.error();
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(piped->planes, direct->planes);
  ASSERT_EQ(direct->planes.size(), 1u);
  // Checks the first sample, the first one of the reader's second chunk and the last. At 2 << 20
  // the product i * 7 is 224 * 65536, so the 16-bit value wraps to 0 and the sample is 32768.
  for (const std::size_t i : {std::size_t{0}, std::size_t{2} << 20, side * side - 1})
    EXPECT_EQ(direct->planes[0][i],
              static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(i * 7))) + 32768.0f) << i;
}

// Big-endian bytes of a value of 1, 2, 4 or 8 bytes.
template <class T>
std::string big_endian(T v) {
  // Copies the bytes in host order and reverses them, which gives big-endian order on a
  // little-endian host.
  std::string out(sizeof(T), '\0');
  std::memcpy(out.data(), &v, sizeof(T));
  return {out.rbegin(), out.rend()};
}

// Compares memory and not values, because under == NaN is unequal to itself and -0 equals 0.
bool same_bits(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k].size() != b[k].size() || std::memcmp(a[k].data(), b[k].data(), a[k].size() * sizeof(float)) != 0)
      return false;
  return true;
}

// Reading onto the unit scale gives, bit for bit, what reading and then scale_to_unit give: every
// BITPIX, with and without BZERO/BSCALE, a scale that leaves the image as read, special float values,
// planes longer than the reader's chunks, and a file read whole from a pipe.
TEST(ReadFits, UnitScaleIsTheScaleAfterTheRead) {
  test::TempDir dir;
  const std::size_t w = 700, h = 400;  // 280 000 samples a plane: several of the reader's chunks
  // A fixed seed makes the same file on each run. The low 11 bits are dropped because in a
  // generator modulo 2^64 the low bits repeat after short periods.
  std::uint64_t state = 12345;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 11;
  };
  // The i-th stored sample of a plane, as big-endian bytes.
  using Sample = std::function<std::string(std::size_t)>;
  // 7 is odd, so every byte value occurs within 256 samples; 40503 does the same for 16 bits
  // within 65536.
  const Sample u8 = [](std::size_t i) { return std::string(1, static_cast<char>(i * 7)); };
  const Sample i16 = [](std::size_t i) { return be16(static_cast<std::uint16_t>(i * 40503u)); };
  const Sample i32 = [&](std::size_t i) {
    // The first samples are the extremes and the values about zero, where overflow or sign
    // mistakes would show; the rest are pseudo-random.
    constexpr std::int32_t edges[] = {std::numeric_limits<std::int32_t>::min(), -1, 0, 1,
                                      std::numeric_limits<std::int32_t>::max()};
    return big_endian(i < 5 ? edges[i] : static_cast<std::int32_t>(next()));
  };
  const Sample f32 = [&](std::size_t i) {
    // NaN, -0, infinity and a denormal check that scaling in one step treats special values just
    // as two steps do; 3.0e38 lies near the top of the float range.
    const float edges[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::signaling_NaN(),
                           -0.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                           3.0e38f};
    return big_endian(i < 6 ? edges[i] : static_cast<float>(next() % 100000) * 0.01f - 300.0f);
  };
  const Sample f64 = [&](std::size_t i) {
    const double edges[] = {std::numeric_limits<double>::quiet_NaN(), -0.0, 1e300, -1e-300};
    return big_endian(i < 4 ? edges[i] : static_cast<double>(next() % 1000003) * 1e-3 - 17.0);
  };
  struct Case {
    const char* name;
    const char* bitpix;
    std::vector<std::string> cards;
    const Sample* sample;
    std::size_t planes;
    float expect_first;  // the first sample on the unit scale
  };
  // For integer files the unit scale divides by the value of the largest sample the type can
  // store. For u8_scaled that is -10 + 0.5 * 255 = 117.5, so the first sample, 0, becomes -10 /
  // 117.5; for i16_bzero it is 32767 + 32768 = 65535. BSCALE -1 would give -32767, and the samples
  // are left alone.
  const Case cases[] = {
      {"u8", "8", {}, &u8, 3, 0.0f},
      {"u8_scaled", "8", {card("BZERO", "-10"), card("BSCALE", "0.5")}, &u8, 1, -10.0f / 117.5f},
      {"i16_bzero", "16", {card("BZERO", "32768")}, &i16, 3, 32768.0f / 65535.0f},
      {"i16_signed", "16", {}, &i16, 1, 0.0f},
      {"i16_scaled", "16", {card("BZERO", "100.25"), card("BSCALE", "0.3")}, &i16, 3,
       static_cast<float>(static_cast<double>(static_cast<float>(100.25)) / (100.25 + 0.3 * 32767.0))},
      // A negative full scale: the image stays as read.
      {"i16_negative", "16", {card("BSCALE", "-1")}, &i16, 1, 0.0f},
      {"i32_bzero", "32", {card("BZERO", "2147483648")}, &i32, 3, 0.0f},
      {"f32", "-32", {}, &f32, 3, std::numeric_limits<float>::quiet_NaN()},
      {"f32_scaled", "-32", {card("BZERO", "1"), card("BSCALE", "2")}, &f32, 1,
       std::numeric_limits<float>::quiet_NaN()},
      {"f64", "-64", {}, &f64, 3, std::numeric_limits<float>::quiet_NaN()},
  };
  for (const Case& c : cases) {
    std::vector<std::string> cards = {card("SIMPLE", "T"), card("BITPIX", c.bitpix),
                                      card("NAXIS", c.planes == 3 ? "3" : "2"), card("NAXIS1", std::to_string(w)),
                                      card("NAXIS2", std::to_string(h))};
    if (c.planes == 3) cards.push_back(card("NAXIS3", "3"));
    cards.insert(cards.end(), c.cards.begin(), c.cards.end());
    std::string data;
    for (std::size_t k = 0; k < c.planes; ++k)
      for (std::size_t i = 0; i < w * h; ++i) data += (*c.sample)(i);
    const auto path = dir.path() / (std::string(c.name) + ".fits");
    test::write_file(path, fits_bytes(cards, data));

    auto two_passes = read_fits(path);
    ASSERT_TRUE(two_passes) << c.name << ": " << two_passes.error();
    scale_to_unit(*two_passes);
    auto one_pass = read_fits(path, Scale::unit);
    ASSERT_TRUE(one_pass) << c.name << ": " << one_pass.error();
    EXPECT_TRUE(same_bits(one_pass->planes, two_passes->planes)) << c.name;
    EXPECT_EQ(one_pass->header, two_passes->header) << c.name;
    const float first = one_pass->planes[0][0];
    // NaN has many bit patterns, so only its kind is checked; other values are compared by bits,
    // which tells 0 from -0.
    if (std::isnan(c.expect_first)) EXPECT_TRUE(std::isnan(first)) << c.name;
    else EXPECT_EQ(std::bit_cast<std::uint32_t>(first), std::bit_cast<std::uint32_t>(c.expect_first)) << c.name;
  }

  // The largest 16-bit sample with BZERO 32768 is exactly 1; the same file through a pipe reads the same.
  const auto path = dir.path() / "i16_bzero.fits";
  // Reads the file that the i16_bzero case above has left in the directory. Its samples take all
  // 65536 values, so the largest stored one, 32767, is there to become 65535 / 65535.
  auto file = read_fits(path, Scale::unit);
  ASSERT_TRUE(file);
  EXPECT_EQ(*std::max_element(file->planes[2].begin(), file->planes[2].end()), 1.0f);
  const std::string bytes = test::read_file(path);
  const auto pipe = dir.path() / "i16.pipe";
  std::thread writer = feed_pipe(pipe, bytes);
  auto piped = read_fits(pipe, Scale::unit);
  writer.join();
  ASSERT_TRUE(piped) << piped.error();
  EXPECT_TRUE(same_bits(piped->planes, file->planes));
}

// A regular file is written in chunks side by side; a pipe gets the same bytes in order, and a device
// that refuses them gives its error.
TEST(WriteFits, PipesGetTheFileBytesAndFullDevicesAnError) {
  test::TempDir dir;
  const std::size_t w = 1100, h = 1000;
  std::vector<std::vector<float>> planes(3, std::vector<float>(w * h));
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t i = 0; i < w * h; ++i) planes[k][i] = static_cast<float>((i * 31 + k) % 65521) - 7.5f;
  const auto file = dir.path() / "big.fits";
  ASSERT_TRUE(write_fits(file, w, h, planes, {}));
  const auto pipe = dir.path() / "out.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::string piped;
  // The reader must already be running: write_fits opens the pipe for writing, and that blocks
  // until someone opens it for reading.
  std::thread reader([&] {
    const int fd = ::open(pipe.c_str(), O_RDONLY);
    if (fd < 0) return;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) piped.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  const auto written = write_fits(pipe, w, h, planes, {});
  reader.join();
  ASSERT_TRUE(written) << written.error();
  // EXPECT_TRUE on == keeps a mismatch from printing about 13 MB of binary data, as EXPECT_EQ
  // would.
  EXPECT_TRUE(piped == test::read_file(file));
  // Linux provides /dev/full, where each write fails with ENOSPC; on systems that lack it this
  // part is left out.
  if (std::filesystem::exists("/dev/full")) {
    const auto full = write_fits("/dev/full", w, h, planes, {});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "/dev/full: " + std::generic_category().message(ENOSPC));
  }
}

// Rows handed over band by band, in chunks that do not line up with the writer's, give write_fits's
// bytes; a writer left unfinished or short of rows removes its file; a pipe is refused.
TEST(FitsRowWriter, BandsGiveTheWholeFileAndUnfinishedFilesGo) {
  test::TempDir dir;
  const std::size_t w = 1500, h = 800;
  std::vector<std::vector<float>> planes(3, std::vector<float>(w * h));
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t i = 0; i < w * h; ++i) planes[k][i] = static_cast<float>((i * 17 + k) % 9973) * 0.125f - 1.0f;
  const std::vector<std::span<const float>> views(planes.begin(), planes.end());
  const FitsHeader header{{"EXPTIME", "120"}, {"OBJECT", "'M 31'"}};
  const ExtraCard card{"FDML", "'net abc'"};
  ASSERT_TRUE(write_fits(dir.path() / "whole.fits", w, h, planes, header, card));
  const auto banded = dir.path() / "sub" / "banded.fits";
  {
    auto writer = FitsRowWriter::open(banded, w, h, 3, header, card);
    ASSERT_TRUE(writer) << writer.error();
    // Each call gets the whole planes and picks rows y0 up to but not including y1. The bands
    // follow on from each other without gaps: 384, 415 and 1 rows.
    for (const auto& [y0, y1] : {std::pair<std::size_t, std::size_t>{0, 384}, {384, 799}, {799, 800}})
      ASSERT_TRUE(writer->write_rows(views, y0, y1));
    ASSERT_TRUE(writer->finish());
  }
  EXPECT_TRUE(test::read_file(banded) == test::read_file(dir.path() / "whole.fits"));

  const auto partial = dir.path() / "partial.fits";
  {
    auto writer = FitsRowWriter::open(partial, w, h, 3, header);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_rows(views, 0, 400));
    // The end, 801, is past the 800 rows, so the band is refused as a whole and finish still
    // counts 400.
    EXPECT_FALSE(writer->write_rows(views, 400, h + 1));
    const auto short_of_rows = writer->finish();
    ASSERT_FALSE(short_of_rows);
    EXPECT_EQ(short_of_rows.error(), partial.string() + ": 400 of 800 rows written");
  }
  EXPECT_FALSE(std::filesystem::exists(partial));
  { ASSERT_TRUE(FitsRowWriter::open(partial, w, h, 3, header)); }
  // The writer opened just above was a temporary, destroyed without finish, and that must remove
  // the file as well.
  EXPECT_FALSE(std::filesystem::exists(partial));

  // FITS stores the planes one after another, so a band of rows goes to three places 4.8 MB apart;
  // a pipe only takes bytes in order.
  const auto pipe = dir.path() / "out.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(FitsRowWriter::open(pipe, w, h, 3, header));
  EXPECT_FALSE(FitsRowWriter::open(dir.path() / "two.fits", w, h, 2, header));
}

// Writing over an earlier output gives the new bytes whichever writer does it; a name that is a symbolic
// link, or one of several names of a file, is written through, so every name sees the new picture.
TEST(WriteFits, RewritesReplaceTheFileAndWriteThroughLinks) {
  test::TempDir dir;
  const std::size_t w = 300, h = 200;
  // The pattern holds whole numbers, so bases 0 and 0.5 make frames that differ in every sample,
  // and whatever is left of the old picture shows.
  const auto frame = [&](float base) {
    std::vector<std::vector<float>> planes(3, std::vector<float>(w * h));
    for (std::size_t k = 0; k < 3; ++k)
      for (std::size_t i = 0; i < w * h; ++i) planes[k][i] = base + static_cast<float>((i * 13 + k) % 997);
    return planes;
  };
  const auto first = frame(0.0f), second = frame(0.5f);
  const auto expected = dir.path() / "expected.fits";
  ASSERT_TRUE(write_fits(expected, w, h, second, {}));
  const std::string want = test::read_file(expected);
  const auto rows = [&](const std::filesystem::path& path, const std::vector<std::vector<float>>& planes) {
    const std::vector<std::span<const float>> views(planes.begin(), planes.end());
    auto writer = FitsRowWriter::open(path, w, h, 3, {});
    return writer && writer->write_rows(views, 0, h) && writer->finish();
  };

  const auto target = dir.path() / "target.fits";
  const auto link = dir.path() / "link.fits";
  const auto other_name = dir.path() / "other-name.fits";
  struct Case {
    const char* name;
    bool by_rows;
  };
  for (const Case c : {Case{"whole", false}, Case{"rows", true}}) {
    const auto write = [&](const std::filesystem::path& path, const std::vector<std::vector<float>>& planes) {
      return c.by_rows ? rows(path, planes) : bool(write_fits(path, w, h, planes, {}));
    };
    std::error_code ec;
    // Clears what the previous case left; removing a symbolic link removes the link and not its
    // target. Missing files are no error in the first case.
    for (const auto& p : {target, link, other_name}) std::filesystem::remove(p, ec);

    ASSERT_TRUE(write(target, first)) << c.name;
    ASSERT_TRUE(write(target, second)) << c.name;
    EXPECT_TRUE(test::read_file(target) == want) << c.name;

    ASSERT_TRUE(write(target, first)) << c.name;
    std::filesystem::create_symlink(target, link);
    ASSERT_TRUE(write(link, second)) << c.name;
    // A writer that renamed a new file over the name would turn the link into a plain file.
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << c.name;
    EXPECT_TRUE(test::read_file(target) == want) << c.name;

    ASSERT_TRUE(write(target, first)) << c.name;
    std::filesystem::create_hard_link(target, other_name);
    // With such a rename, target would keep the first picture, since a hard link names the file
    // itself.
    ASSERT_TRUE(write(other_name, second)) << c.name;
    EXPECT_TRUE(test::read_file(target) == want) << c.name;
  }
}

TEST(WriteFits, PlainSizesAndRefusals) {
  test::TempDir dir;
  std::vector<std::vector<float>> one(1, std::vector<float>(100, 1.0f));
  ASSERT_TRUE(write_fits(dir.path() / "one.fits", 10, 10, one, {}));
  const std::string bytes = test::read_file(dir.path() / "one.fits");
  // One block of header and one of data: the 400 bytes of samples are followed by 2480 zero bytes.
  // Cards 0 to 4 give type and size, three more follow and END is card 8.
  ASSERT_EQ(bytes.size(), 5760u);
  EXPECT_EQ(bytes.substr(8 * 80, 3), "END");
  EXPECT_EQ(bytes.substr(2880 + 400), std::string(2480, '\0'));

  // write_fits creates missing directories, so the absence of `never` at the end proves that each
  // refusal came before the disk was touched.
  const auto bad = dir.path() / "never" / "bad.fits";
  std::vector<std::vector<float>> two(2, std::vector<float>(100));
  EXPECT_EQ(write_fits(bad, 10, 10, two, {}).error(), "FITS output requires one or three planes");
  std::vector<std::vector<float>> short_plane(1, std::vector<float>(99));
  EXPECT_EQ(write_fits(bad, 10, 10, short_plane, {}).error(), "output data length does not match dimensions");
  // One empty plane passes the count check, and SIZE_MAX * 2 would wrap to SIZE_MAX - 1, so the
  // overflow has to be caught before lengths are compared.
  std::vector<std::vector<float>> none(1);
  EXPECT_EQ(write_fits(bad, SIZE_MAX, 2, none, {}).error(), "output dimensions overflow");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "never"));
}

}  // namespace
}  // namespace quillan::fits
