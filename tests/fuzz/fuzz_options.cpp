// Fuzz target: the option reader over a command line and a response file.
//
// Input: byte 0 gives the number of command-line arguments before (bits 0-1)
// and after (bits 2-3) the "@" argument; then that many arguments, each ended
// by a NUL byte; the rest is the response file's content. An argument that
// begins with "@" names the same response file again, except a lone "@",
// whose empty name cannot be opened.
//
// Property: the walk hands out exactly the option texts that an independent
// model of the rules gives, in order: a command-line argument as it is (over
// 127 characters: OPT_TOOLONG, the value untouched), a response file in pieces
// of at most 127 bytes ending after a line feed, each piece cut at a NUL byte,
// stripped of the six space-class bytes and skipped when empty. Every code is
// that of the first keyword that begins the text and the value is the text
// behind it (the whole text for OPT_UNKNOWN); no value is longer than 127
// characters; no response-file text holds a space-class byte. A response file
// that cannot be opened ends the walk through optexit with status 1. After
// OPT_END every call returns OPT_END again.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzzref.h"
#include "opt/opt.h"
#include "support/arglist.h"

namespace {

int exits = 0;
int exitstatus = -1;

void fakeexit(int status) {
  exits++;
  exitstatus = status;
}

struct EVENT {
  int16_t code;
  std::string value;  // expected value (unused for OPT_TOOLONG)
  std::string text;   // expected optcurrent()
};

const char* const keywords[] = {"-i=", "-o=", "-hh=", "-h=", "-ftrain=", "-samp=",
                                "-fdumpin=", "-fdump=", "-frecog=", "-fout=", "-err=",
                                "-torerr=", "-r=", "-tdump=", "-t", "-w+=", "-w-=", "//"};
const int16_t codes[] = {1, 2, 3, 4, 5, 6, 8, 7, 9, 10, 11, 12, 13, 15, 14, 16, 17, 18};

EVENT model(const std::string& text) {
  for (size_t k = 0; k < sizeof codes / sizeof codes[0]; k++) {
    size_t n = std::strlen(keywords[k]);
    if (text.compare(0, n, keywords[k]) == 0 && text.size() >= n)
      return {codes[k], text.substr(n), text};
  }
  return {OPT_UNKNOWN, text, text};
}

// The response file's option texts.
void modelfile(const std::string& content, std::vector<EVENT>* events) {
  size_t at = 0;
  while (at < content.size()) {
    size_t end = at;
    while (end < content.size() && end - at < 127) {
      if (content[end++] == '\n') break;
    }
    std::string piece = content.substr(at, end - at);
    at = end;
    size_t nul = piece.find('\0');
    if (nul != std::string::npos) piece.resize(nul);
    std::string text;
    for (char c : piece)
      if (!fuzzref::space(static_cast<unsigned char>(c))) text += c;
    if (!text.empty()) events->push_back(model(text));
  }
}

std::string rspname() {
  static std::string name;
  if (name.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zolv-fuzzopt-XXXXXX";
    int fd = mkstemp(templ.data());
    if (fd < 0) fuzzref::fail("mkstemp");
    close(fd);
    name = templ;
    std::atexit([] { unlink(name.c_str()); });
  }
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int nbefore = data[0] & 3;
  int nafter = (data[0] >> 2) & 3;
  size_t at = 1;
  std::vector<std::string> args;
  for (int i = 0; i < nbefore + nafter && at < size; i++) {
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data + at, 0, size - at));
    size_t end = nul ? static_cast<size_t>(nul - data) : size;
    args.emplace_back(reinterpret_cast<const char*>(data + at), end - at);
    at = end + 1;
  }
  std::string content;
  if (at < size) content.assign(reinterpret_cast<const char*>(data + at), size - at);

  const std::string name = rspname();
  int fd = open(name.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    fuzzref::fail("writing the response file");
  close(fd);

  // The command line, and the model's expectation of it.
  std::vector<std::string> argv = {"zolvane"};
  for (int i = 0; i < nbefore && i < static_cast<int>(args.size()); i++) argv.push_back(args[i]);
  argv.push_back("@" + name);
  for (int i = nbefore; i < static_cast<int>(args.size()); i++) argv.push_back(args[i]);
  for (std::string& a : argv)
    if (a.size() > 1 && a[0] == '@') a = "@" + name;
  std::vector<EVENT> want;
  bool openfails = false;
  for (size_t i = 1; i < argv.size() && !openfails; i++) {
    const std::string& a = argv[i];
    if (!a.empty() && a[0] == '@') {
      if (a.size() == 1) openfails = true;
      else modelfile(content, &want);
    } else if (a.size() > 127) {
      want.push_back({OPT_TOOLONG, "", a});
    } else {
      want.push_back(model(a));
    }
  }

  zt::ARGLIST cmdline(std::move(argv));
  exits = 0;
  exitstatus = -1;
  optexit = fakeexit;
  optinit(cmdline.argc(), cmdline.argv());

  char value[OPT_VALUESIZE];
  const char untouched[] = "\x01untouched";
  for (size_t i = 0; i <= want.size(); i++) {
    std::memcpy(value, untouched, sizeof untouched);
    int16_t code = optnext(value);
    if (i == want.size()) {
      if (code != OPT_END) fuzzref::fail("the walk goes on past the model's end");
      if (std::memcmp(value, untouched, sizeof untouched) != 0)
        fuzzref::fail("OPT_END changed the value");
      break;
    }
    const EVENT& w = want[i];
    if (code != w.code) fuzzref::fail("option code differs from the model");
    if (optcurrent() != w.text) fuzzref::fail("option text differs from the model");
    if (code == OPT_TOOLONG) {
      if (std::memcmp(value, untouched, sizeof untouched) != 0)
        fuzzref::fail("OPT_TOOLONG changed the value");
      continue;
    }
    size_t len = strnlen(value, OPT_VALUESIZE);
    if (len > OPT_TEXTMAX) fuzzref::fail("value longer than 127 characters");
    if (std::string(value, len) != w.value) fuzzref::fail("value is not the text behind the keyword");
  }
  for (int i = 0; i < 2; i++)
    if (optnext(value) != OPT_END) fuzzref::fail("OPT_END is not repeated");
  if (openfails != (exits == 1) || exits > 1 || (openfails && exitstatus != 1))
    fuzzref::fail("a response file that cannot be opened must end the walk with status 1");
  optinit(0, nullptr);
  return 0;
}
