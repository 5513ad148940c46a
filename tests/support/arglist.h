// A command line as main() gets it, for the tests that hand one to the
// option reader or to execv: argc texts, then a null pointer, pointing into
// strings the record owns.
//
//   zt::ARGLIST args("zolvane", {"-i=2", "-o=1"});
//   optinit(args.argc(), args.argv());
//
// The pointers stay valid while the record lives and across a move (the
// option reader keeps argv for its whole walk); a copy would point into the
// original, so there is none. Header-only and on the C++ library alone, so
// that the fuzz targets use it too.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zt {

class ARGLIST {
 public:
  ARGLIST() : ARGLIST(std::vector<std::string>{}) {}
  // The whole command line, argv[0] first.
  explicit ARGLIST(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::string& w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
  }
  // program as argv[0], then args.
  ARGLIST(const std::string& program, const std::vector<std::string>& args)
      : ARGLIST(withprogram(program, args)) {}
  ARGLIST(ARGLIST&&) = default;
  ARGLIST& operator=(ARGLIST&&) = default;
  ARGLIST(const ARGLIST&) = delete;
  ARGLIST& operator=(const ARGLIST&) = delete;

  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return argv_.data(); }

 private:
  static std::vector<std::string> withprogram(const std::string& program,
                                              const std::vector<std::string>& args) {
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    return words;
  }

  std::vector<std::string> words_;  // the texts argv_ points into
  std::vector<char*> argv_;
};

}  // namespace zt
