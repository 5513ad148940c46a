// The fixture of the two programs' option tests: before each test the
// program's settings record and the library settings that options may touch
// (wplus, wminus, torerr of nn/net.h) are put back to their start values;
// apply() runs the program's option handling over a command line.
//
//   class TrainOpts : public zt::PROGOPTS<TRAINOPTS, topts, trainopts> {
//    protected:
//     TrainOpts() : PROGOPTS("zolvane") {}
//   };
//   TEST_F(TrainOpts, ...) { apply({"-i=2", "-o=1"}); EXPECT_EQ(topts.ninput, 2); }
//
// Header-only: include it only in tests that link a program's library.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nn/net.h"
#include "opt/opt.h"
#include "support/arglist.h"

namespace zt {

template <class OPTS, OPTS& record, void (*readopts)()>
class PROGOPTS : public ::testing::Test {
 protected:
  explicit PROGOPTS(const char* program) : program_(program) {}

  void SetUp() override {
    record = OPTS{};
    wplus = 1.5;
    wminus = 0.5;
    torerr = 0.001;
  }

  // Runs the option handling over a command line (the program name
  // prepended). Refusals end the process, so every case that calls this is
  // one that is accepted.
  void apply(const std::vector<std::string>& args) {
    args_ = ARGLIST(program_, args);
    optinit(args_.argc(), args_.argv());
    readopts();
  }

 private:
  std::string program_;
  ARGLIST args_;  // the command line the option walk reads
};

}  // namespace zt
