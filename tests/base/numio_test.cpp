#include "base/numio.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/tempdir.h"

namespace {

// The reference conversion: strtod in the C locale (the tests never change
// the locale, so plain strtod is it).
double reference(const std::string& token) { return std::strtod(token.c_str(), nullptr); }

bool samebits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct READOUT {
  std::vector<double> values;
  NUMSTATUS last;   // status of the read that stopped the loop
  bool onlyspace;   // basereadonlyspace after that
};

// The two readings: number prefixes (option values) and input items (files).
using READFN = NUMSTATUS (*)(NUMREADER*, double*);

READOUT readall(NUMREADER* r, READFN read = basereadnumber) {
  READOUT out;
  double x = 0.0;
  for (;;) {
    double before = x = -12345.0;
    NUMSTATUS s = read(r, &x);
    if (s != NUM_OK) {
      EXPECT_TRUE(samebits(x, before)) << "a failed read stored a value";
      out.last = s;
      break;
    }
    out.values.push_back(x);
  }
  out.onlyspace = basereadonlyspace(r);
  return out;
}

READOUT readmem(const std::string& text, READFN read = basereadnumber) {
  NUMREADER r;
  basereadermem(&r, text.data(), text.size());
  READOUT out = readall(&r, read);
  basereaderfree(&r);
  return out;
}

// Writes text to a file in a scratch directory and returns a descriptor
// reading it from its start; the directory goes, the open file stays.
int tempfd(const std::string& text) {
  zt::TempDir dir;
  dir.write("numbers", text);
  int fd = open(dir.file("numbers").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  return fd;
}

// Restores the chunk size after each test that changes it.
class NumReaderChunk : public ::testing::Test {
 protected:
  void TearDown() override { basereadchunk = saved; }
  size_t saved = basereadchunk;
};

// ---------------------------------------------------------------------------
// Syntax: what a text reads as. tokens are the numbers expected, compared bit
// for bit with strtod of the same token; last is the status that ends it.
// ---------------------------------------------------------------------------
struct SYNTAXCASE {
  const char* text;
  std::vector<const char*> tokens;
  NUMSTATUS last;
};

class NumSyntax : public ::testing::TestWithParam<SYNTAXCASE> {};

TEST_P(NumSyntax, ReadsAsStrtodWithinTheGrammar) {
  const SYNTAXCASE& c = GetParam();
  READOUT out = readmem(c.text);
  ASSERT_EQ(out.values.size(), c.tokens.size()) << "text [" << c.text << "]";
  for (size_t i = 0; i < c.tokens.size(); ++i)
    EXPECT_TRUE(samebits(out.values[i], reference(c.tokens[i])))
        << "text [" << c.text << "] number " << i << " got " << out.values[i];
  EXPECT_EQ(out.last, c.last) << "text [" << c.text << "]";
  EXPECT_EQ(out.onlyspace, c.last == NUM_END) << "text [" << c.text << "]";
}

INSTANTIATE_TEST_SUITE_P(
    Table, NumSyntax,
    ::testing::Values(
        SYNTAXCASE{"+1", {"1"}, NUM_END},
        SYNTAXCASE{"-2.5e-3", {"-2.5e-3"}, NUM_END},
        SYNTAXCASE{".5", {".5"}, NUM_END},
        SYNTAXCASE{"5.", {"5."}, NUM_END},
        SYNTAXCASE{"-0", {"-0"}, NUM_END},
        SYNTAXCASE{"00012 1E3 7e+2 +.25E-1", {"12", "1e3", "7e2", ".025"}, NUM_END},
        SYNTAXCASE{" \t\n\v\f\r 3 \r\n", {"3"}, NUM_END},
        SYNTAXCASE{"1.000000 \n-0.500000 \r\n", {"1", "-0.5"}, NUM_END},
        SYNTAXCASE{"", {}, NUM_END},
        SYNTAXCASE{" \n\t", {}, NUM_END},
        // An exponent without digits is not part of the number.
        SYNTAXCASE{"1e", {"1"}, NUM_BAD},
        SYNTAXCASE{"1e+", {"1"}, NUM_BAD},
        SYNTAXCASE{"1E-x", {"1"}, NUM_BAD},
        SYNTAXCASE{"2e5e5", {"2e5"}, NUM_BAD},
        // A number ends at the first byte that cannot continue it.
        SYNTAXCASE{"1.5.3", {"1.5", ".3"}, NUM_END},
        SYNTAXCASE{"1-2", {"1", "-2"}, NUM_END},
        SYNTAXCASE{"1,2", {"1"}, NUM_BAD},
        SYNTAXCASE{"0x10", {"0"}, NUM_BAD},
        SYNTAXCASE{"3 abc", {"3"}, NUM_BAD},
        // Not numbers at all.
        SYNTAXCASE{"inf", {}, NUM_BAD},
        SYNTAXCASE{"-infinity", {}, NUM_BAD},
        SYNTAXCASE{"nan", {}, NUM_BAD},
        SYNTAXCASE{".", {}, NUM_BAD},
        SYNTAXCASE{"+", {}, NUM_BAD},
        SYNTAXCASE{"-", {}, NUM_BAD},
        SYNTAXCASE{"-.e1", {}, NUM_BAD},
        SYNTAXCASE{"+-1", {}, NUM_BAD},
        SYNTAXCASE{"e5", {}, NUM_BAD},
        SYNTAXCASE{",1", {}, NUM_BAD},
        // Outside the range of a double, and at its edges.
        SYNTAXCASE{"1e400 -1e400", {"1e400", "-1e400"}, NUM_END},
        SYNTAXCASE{"1e-400 -1e-400", {"1e-400", "-1e-400"}, NUM_END},
        SYNTAXCASE{"1.7976931348623157e308 1.7976931348623159e308",
                   {"1.7976931348623157e308", "1.7976931348623159e308"}, NUM_END},
        SYNTAXCASE{"1e-310 4.9e-324 2.4703282292062328e-324 2.4703282292062327e-324",
                   {"1e-310", "4.9e-324", "2.4703282292062328e-324", "2.4703282292062327e-324"},
                   NUM_END},
        SYNTAXCASE{"2.2250738585072011e-308 2.2250738585072012e-308",
                   {"2.2250738585072011e-308", "2.2250738585072012e-308"}, NUM_END},
        SYNTAXCASE{"0.000000000000000000000000000001e330 123456789012345678901234567890e-330",
                   {"1e300", "123456789012345678901234567890e-330"}, NUM_END},
        SYNTAXCASE{"1e99999999999999999999 1e-99999999999999999999",
                   {"1e99999999999999999999", "1e-99999999999999999999"}, NUM_END}));

// ---------------------------------------------------------------------------
// Input items, the numbers of the files: the longest prefix of a number is
// taken, as "%lf" takes it, and must be a complete number whose value does
// not round to infinity. Where the two readings agree the table above
// covers it; these are the texts where they part.
// ---------------------------------------------------------------------------
class ItemSyntax : public ::testing::TestWithParam<SYNTAXCASE> {};

TEST_P(ItemSyntax, LongestPrefixMustBeACompleteFiniteNumber) {
  const SYNTAXCASE& c = GetParam();
  READOUT out = readmem(c.text, basereaditem);
  ASSERT_EQ(out.values.size(), c.tokens.size()) << "text [" << c.text << "]";
  for (size_t i = 0; i < c.tokens.size(); ++i)
    EXPECT_TRUE(samebits(out.values[i], reference(c.tokens[i])))
        << "text [" << c.text << "] number " << i << " got " << out.values[i];
  EXPECT_EQ(out.last, c.last) << "text [" << c.text << "]";
  EXPECT_EQ(out.onlyspace, c.last == NUM_END) << "text [" << c.text << "]";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ItemSyntax,
    ::testing::Values(
        // A dangling exponent: the whole prefix is taken and is incomplete.
        SYNTAXCASE{"1e", {}, NUM_BAD},
        SYNTAXCASE{"1e+", {}, NUM_BAD},
        SYNTAXCASE{"2.5e", {}, NUM_BAD},
        SYNTAXCASE{".5e+x", {}, NUM_BAD},
        SYNTAXCASE{"1E-x", {}, NUM_BAD},
        SYNTAXCASE{"3 4e 5", {"3"}, NUM_BAD},
        SYNTAXCASE{"5.e", {}, NUM_BAD},
        // A complete number followed by a byte that is not white space:
        // numbers run together are no numbers, the first one included.
        SYNTAXCASE{"2e5e5", {}, NUM_BAD},
        SYNTAXCASE{"1.5.3", {}, NUM_BAD},
        SYNTAXCASE{"0.222222.5 1", {}, NUM_BAD},
        SYNTAXCASE{"7 1-1", {"7"}, NUM_BAD},
        SYNTAXCASE{"1+1", {}, NUM_BAD},
        SYNTAXCASE{"1e5.5", {}, NUM_BAD},
        SYNTAXCASE{"8 0,5", {"8"}, NUM_BAD},
        SYNTAXCASE{"0x1p3", {}, NUM_BAD},
        SYNTAXCASE{"0x10", {}, NUM_BAD},
        SYNTAXCASE{"3a", {}, NUM_BAD},
        SYNTAXCASE{"1e400x", {}, NUM_BAD},
        // White space of every kind, or the end, may follow a number.
        SYNTAXCASE{"1\t2\n3\v4\f5\r6 7", {"1", "2", "3", "4", "5", "6", "7"}, NUM_END},
        SYNTAXCASE{"5. 1.e2 +.25E-1", {"5.", "1.e2", ".025"}, NUM_END},
        SYNTAXCASE{"inf", {}, NUM_BAD},
        SYNTAXCASE{"-", {}, NUM_BAD},
        // Overflow is refused, underflow reads as zero or a subnormal.
        SYNTAXCASE{"1e400", {}, NUM_RANGE},
        SYNTAXCASE{"7 -1e400 8", {"7"}, NUM_RANGE},
        SYNTAXCASE{"1.7976931348623157e308 1.7976931348623159e308",
                   {"1.7976931348623157e308"}, NUM_RANGE},
        SYNTAXCASE{"1e99999999999999999999", {}, NUM_RANGE},
        SYNTAXCASE{"1e-400 -1e-400 4.9e-324 2.4703282292062327e-324 1e-99999999999999999999",
                   {"1e-400", "-1e-400", "4.9e-324", "2.4703282292062327e-324", "0"}, NUM_END}));

TEST(NumReader, BadTextStopsEveryLaterRead) {
  const std::string text = "1 x 2";
  NUMREADER r;
  basereadermem(&r, text.data(), text.size());
  double x = 0.0;
  ASSERT_EQ(basereadnumber(&r, &x), NUM_OK);
  EXPECT_EQ(basereadnumber(&r, &x), NUM_BAD);
  EXPECT_EQ(basereadnumber(&r, &x), NUM_BAD);
  EXPECT_FALSE(basereadonlyspace(&r));
  EXPECT_EQ(x, 1.0);
  basereaderfree(&r);
}

// Random decimal texts of every shape the grammar allows, compared with
// strtod bit for bit (covers rounding ties, long mantissas, subnormals).
TEST(NumReader, AgreesWithStrtodOnRandomTexts) {
  std::mt19937_64 gen(20240611);
  std::string text;
  std::vector<std::string> tokens;
  for (int n = 0; n < 20000; ++n) {
    std::string t;
    if (gen() % 3 == 0) t += (gen() % 2) ? '-' : '+';
    int intdigits = static_cast<int>(gen() % 25);
    int fracdigits = static_cast<int>(gen() % 25);
    if (intdigits + fracdigits == 0) intdigits = 1;
    for (int i = 0; i < intdigits; ++i) t += static_cast<char>('0' + gen() % 10);
    if (fracdigits > 0 || gen() % 4 == 0) t += '.';
    for (int i = 0; i < fracdigits; ++i) t += static_cast<char>('0' + gen() % 10);
    if (gen() % 2) {
      t += (gen() % 2) ? 'e' : 'E';
      long e = static_cast<long>(gen() % 700) - 350;
      if (e >= 0 && gen() % 2) t += '+';
      t += std::to_string(e);
    }
    tokens.push_back(t);
    text += t;
    text += " \n\t"[gen() % 3];
  }
  // And the texts the programs write: "%f" of values of every magnitude.
  for (int n = 0; n < 20000; ++n) {
    char buf[400];
    double x = std::ldexp(static_cast<double>(gen() >> 11), static_cast<int>(gen() % 90) - 90);
    if (n % 2) std::snprintf(buf, sizeof buf, "%f", x);
    else std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(gen() % 16), -x);
    tokens.push_back(buf);
    text += buf;
    text += ' ';
  }
  READOUT out = readmem(text);
  ASSERT_EQ(out.values.size(), tokens.size());
  EXPECT_EQ(out.last, NUM_END);
  for (size_t i = 0; i < tokens.size(); ++i)
    ASSERT_TRUE(samebits(out.values[i], reference(tokens[i])))
        << tokens[i] << " read as " << out.values[i];
}

// ---------------------------------------------------------------------------
// Chunks: numbers across chunk boundaries, over-long numbers, reading only
// as far as needed.
// ---------------------------------------------------------------------------
TEST_F(NumReaderChunk, NumbersAcrossEveryChunkBoundaryReadAsFromMemory) {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text += std::to_string(i * 37 - 5000) + "." + std::to_string(i) + "e-" + std::to_string(i % 7);
    text += (i % 5 == 0) ? "\r\n" : " ";
  }
  text += "1e 5";  // an "e" that turns out not to be an exponent, at the very end
  READOUT want = readmem(text);
  ASSERT_EQ(want.values.size(), 301u);
  for (size_t chunk : {1, 2, 3, 5, 7, 16, 4096}) {
    basereadchunk = chunk;
    int fd = tempfd(text);
    NUMREADER r;
    ASSERT_TRUE(basereaderfd(&r, fd));
    READOUT got = readall(&r);
    basereaderfree(&r);
    close(fd);
    ASSERT_EQ(got.values.size(), want.values.size()) << "chunk " << chunk;
    for (size_t i = 0; i < want.values.size(); ++i)
      EXPECT_TRUE(samebits(got.values[i], want.values[i])) << "chunk " << chunk << " number " << i;
    EXPECT_EQ(got.last, NUM_BAD) << "chunk " << chunk;
  }
}

TEST_F(NumReaderChunk, ItemsAcrossEveryChunkBoundaryReadAsFromMemory) {
  // Exponents split from their digits by a boundary, and at the very end a
  // dangling exponent or two numbers run together, which must be refused
  // however the chunks fall (the byte behind a number may be in the next).
  for (const char* end : {"1e+", "0.222222.5", "12-1", "3x"}) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += std::to_string(i) + ".5e" + (i % 2 ? "+" : "-") + "1 ";
    text += end;
    READOUT want = readmem(text, basereaditem);
    ASSERT_EQ(want.values.size(), 200u);
    EXPECT_EQ(want.last, NUM_BAD);
    for (size_t chunk : {1, 2, 3, 5, 7, 16, 4096}) {
      basereadchunk = chunk;
      int fd = tempfd(text);
      NUMREADER r;
      ASSERT_TRUE(basereaderfd(&r, fd));
      READOUT got = readall(&r, basereaditem);
      basereaderfree(&r);
      close(fd);
      ASSERT_EQ(got.values.size(), want.values.size()) << "chunk " << chunk;
      for (size_t i = 0; i < want.values.size(); ++i)
        EXPECT_TRUE(samebits(got.values[i], want.values[i])) << "chunk " << chunk << " number " << i;
      EXPECT_EQ(got.last, NUM_BAD) << "chunk " << chunk << " end " << end;
    }
  }
}

// Where the reader stands, as a report names it: the line of each number,
// the text refused, and reading on behind it. However the chunks fall, from
// memory or a descriptor, the same places.
TEST_F(NumReaderChunk, TrackedReaderNamesLineAndRefusedText) {
  const std::string text = "1 2\r\n3 0.222222.5\n\n\t 4e 5\n" + std::string(70, 'x') + " 1e400\n7";
  const std::string want =
      "1 ok\n1 ok\n2 ok\n2 bad 0.222222.5\n4 bad 4e\n4 ok\n5 bad " + std::string(70, 'x') +
      "\n5 range 1e400\n6 ok\nend after 5 numbers\n";
  for (size_t chunk : {1, 2, 3, 5, 7, 4096}) {
    for (bool fromfd : {false, true}) {
      basereadchunk = chunk;
      int fd = fromfd ? tempfd(text) : -1;
      NUMREADER r;
      if (fromfd) ASSERT_TRUE(basereaderfd(&r, fd));
      else basereadermem(&r, text.data(), text.size());
      basereadertrack(&r);
      std::string got;
      uint64_t numbers = 0;
      for (;;) {
        uint64_t line = basereadline(&r);
        double x = 0.0;
        NUMSTATUS st = basereaditem(&r, &x);
        if (st == NUM_END) break;
        if (st == NUM_OK) ++numbers;
        got += std::to_string(line) + (st == NUM_OK ? " ok" : st == NUM_RANGE ? " range" : " bad");
        if (st == NUM_BAD || st == NUM_RANGE) {
          char token[128];
          size_t n = basereadtoken(&r, token, sizeof token);
          EXPECT_EQ(n, std::strlen(token));
          got += std::string(" ") + token;
        }
        got += "\n";
        if (st == NUM_IOERR) break;
      }
      got += "end after " + std::to_string(numbers) + " numbers\n";
      basereaderfree(&r);
      if (fd >= 0) close(fd);
      EXPECT_EQ(got, want) << "chunk " << chunk << (fromfd ? " descriptor" : " memory");
    }
  }
}

// A refused text longer than the room given is cut there, its whole length
// returned, and all of it passed.
TEST(NumReader, LongRefusedTextIsCutButPassed) {
  const std::string text = "abcdefghij 3";
  NUMREADER r;
  basereadermem(&r, text.data(), text.size());
  double x = 0.0;
  ASSERT_EQ(basereaditem(&r, &x), NUM_BAD);
  char token[5];
  EXPECT_EQ(basereadtoken(&r, token, sizeof token), 10u);
  EXPECT_STREQ(token, "abcd");
  ASSERT_EQ(basereaditem(&r, &x), NUM_OK);
  EXPECT_EQ(x, 3.0);
  basereaderfree(&r);
}

TEST_F(NumReaderChunk, VeryLongNumberGrowsTheBuffer) {
  // 300000 digits: far beyond the buffer; the value is 1.25e-5 after the
  // exponent, with a long tail of digits that decide nothing but must be read.
  std::string digits = "125" + std::string(300000, '0') + "1";
  std::string token = "0." + std::string(4, '0') + digits + "e+0";
  std::string text = "  " + token + "\n7";
  basereadchunk = 1000;
  int fd = tempfd(text);
  NUMREADER r;
  ASSERT_TRUE(basereaderfd(&r, fd));
  READOUT got = readall(&r);
  basereaderfree(&r);
  close(fd);
  ASSERT_EQ(got.values.size(), 2u);
  EXPECT_TRUE(samebits(got.values[0], reference(token)));
  EXPECT_EQ(got.values[1], 7.0);
  EXPECT_EQ(got.last, NUM_END);
}

TEST_F(NumReaderChunk, ReadsOnlyAsFarAsTheNumbersAskedFor) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "0.123456 ";
  basereadchunk = 4096;
  int fd = tempfd(text);
  NUMREADER r;
  ASSERT_TRUE(basereaderfd(&r, fd));
  double x = 0.0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(basereadnumber(&r, &x), NUM_OK);
  EXPECT_LE(lseek(fd, 0, SEEK_CUR), 4096);
  basereaderfree(&r);
  close(fd);
}

TEST_F(NumReaderChunk, PipeIsReadOnlyWhenMoreIsNeeded) {
  // The write end stays open and the read end does not block: any read
  // beyond what the numbers need shows up as a read error instead of a hang.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
  const char data[] = "1 2.5\n-3 4";
  ASSERT_EQ(write(p[1], data, sizeof data - 1), static_cast<ssize_t>(sizeof data - 1));
  NUMREADER r;
  ASSERT_TRUE(basereaderfd(&r, p[0]));
  double x = 0.0;
  ASSERT_EQ(basereadnumber(&r, &x), NUM_OK);
  EXPECT_EQ(x, 1.0);
  ASSERT_EQ(basereadnumber(&r, &x), NUM_OK);
  EXPECT_EQ(x, 2.5);
  ASSERT_EQ(basereadnumber(&r, &x), NUM_OK);
  EXPECT_EQ(x, -3.0);
  // "4" could go on in bytes not yet written: the reader must ask for more.
  EXPECT_EQ(basereadnumber(&r, &x), NUM_IOERR);
  EXPECT_EQ(x, -3.0);
  basereaderfree(&r);
  close(p[0]);
  close(p[1]);
}

TEST_F(NumReaderChunk, PipeEndAfterLastNumber) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const char data[] = "7 8";
  ASSERT_EQ(write(p[1], data, sizeof data - 1), static_cast<ssize_t>(sizeof data - 1));
  close(p[1]);
  basereadchunk = 2;
  NUMREADER r;
  ASSERT_TRUE(basereaderfd(&r, p[0]));
  READOUT got = readall(&r);
  basereaderfree(&r);
  close(p[0]);
  EXPECT_EQ(got.values, (std::vector<double>{7.0, 8.0}));
  EXPECT_EQ(got.last, NUM_END);
  EXPECT_TRUE(got.onlyspace);
}

TEST(NumReader, StreamWithoutDescriptorIsRead) {
  char text[] = "1.5 -2 3e2 ";
  FILE* f = fmemopen(text, std::strlen(text), "r");
  ASSERT_NE(f, nullptr);
  NUMREADER r;
  ASSERT_TRUE(basereaderstream(&r, f));
  READOUT got = readall(&r);
  basereaderfree(&r);
  std::fclose(f);
  EXPECT_EQ(got.values, (std::vector<double>{1.5, -2.0, 300.0}));
  EXPECT_EQ(got.last, NUM_END);
}

TEST(NumReader, ReadErrorIsReported) {
  zt::TempDir dir;
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);  // read(2) on a directory fails
  ASSERT_GE(fd, 0);
  NUMREADER r;
  ASSERT_TRUE(basereaderfd(&r, fd));
  double x = 4.0;
  EXPECT_EQ(basereadnumber(&r, &x), NUM_IOERR);
  EXPECT_EQ(x, 4.0);
  EXPECT_FALSE(basereadonlyspace(&r));
  basereaderfree(&r);
  close(fd);
}

// ---------------------------------------------------------------------------
// Writing: byte for byte what printf("%f") writes.
// ---------------------------------------------------------------------------
std::string printfref(double x) {
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%f", x);
  return std::string(buf, static_cast<size_t>(n));
}

std::string formatted(double x) {
  char buf[NUMTEXT_MAX];
  size_t n = baseformat(x, buf);
  return std::string(buf, n);
}

TEST(NumFormat, MatchesPrintfOnATable) {
  const double table[] = {0.0, -0.0, 1.0, -1.5, 12345.5, -12345.5, 0.0000005, -0.0000005,
                          0.0000015, 0.0000025, 0.0000004999, 1e-7, -1e-7, 0.1234565,
                          0.0001539472802537, 1.077131092280, 123456789.123456789, 1e15,
                          4503599627370497.5, 1e300, -1e300, DBL_MAX, -DBL_MAX, DBL_MIN,
                          4.9e-324, 0.5, 2.5e-6, 999999.9999995, INFINITY, -INFINITY, NAN, -NAN};
  for (double x : table) EXPECT_EQ(formatted(x), printfref(x)) << x;
  EXPECT_EQ(formatted(-0.0), "-0.000000");
  EXPECT_EQ(formatted(12345.5), "12345.500000");
  EXPECT_EQ(formatted(-1e-7), "-0.000000");
}

TEST(NumFormat, MatchesPrintfOnRandomValues) {
  std::mt19937_64 gen(7);
  for (int i = 0; i < 100000; ++i) {
    // Values from 1e-9 to 1e12 with random mantissas, and random bit patterns.
    double x;
    if (i % 2) {
      x = std::ldexp(static_cast<double>(gen() >> 11) / 9007199254740992.0,
                     static_cast<int>(gen() % 70) - 30);
      if (gen() % 2) x = -x;
    } else {
      uint64_t bits = gen();
      std::memcpy(&x, &bits, sizeof x);
      if (!std::isfinite(x)) continue;
    }
    ASSERT_EQ(formatted(x), printfref(x)) << std::hexfloat << x;
  }
}

TEST(NumFormat, WriteNumberAppendsSuffixAndReportsFailure) {
  zt::TempDir dir;
  FILE* f = std::fopen(dir.file("written").c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(basewritenumber(f, -2.25, " "));
  EXPECT_TRUE(basewritenumber(f, 0.0000005, " \n"));
  ASSERT_EQ(std::fclose(f), 0);
  EXPECT_EQ(dir.read("written"), "-2.250000 " + printfref(0.0000005) + " \n");

  FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_FALSE(basewritenumber(full, 1.0, " "));
  std::fclose(full);
}

}  // namespace
