// The recognizer's option handling on its settings record.
#include "recognizer/recogopts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nn/net.h"
#include "support/progopts.h"

namespace {

// Field by field (the texts up to their terminators), so padding and the bytes
// behind a text's end do not count.
void expectsame(const RECOGOPTS& a, const RECOGOPTS& b) {
  EXPECT_EQ(a.ninput, b.ninput);
  EXPECT_EQ(a.noutput, b.noutput);
  EXPECT_EQ(a.nhidden, b.nhidden);
  // Compares every slot, not just the first hgiven, so that a size written behind the ones in use
  // is noticed.
  for (int i = 0; i < SHAPE_HIDDENMAX; ++i) EXPECT_EQ(a.hidden[i], b.hidden[i]) << i;
  EXPECT_EQ(a.hgiven, b.hgiven);
  EXPECT_EQ(a.samp, b.samp);
  EXPECT_STREQ(a.frecog, b.frecog);
  EXPECT_STREQ(a.fdump, b.fdump);
  EXPECT_STREQ(a.fout, b.fout);
}

class RecogOpts : public zt::PROGOPTS<RECOGOPTS, ropts, recogopts> {
 protected:
  RecogOpts() : PROGOPTS("zolvish") {}
};

TEST_F(RecogOpts, StartValues) {
  // A fresh record, not the shared ropts, so this checks the values the type itself starts with.
  const RECOGOPTS r;
  EXPECT_EQ(r.ninput, 0);
  EXPECT_EQ(r.noutput, 0);
  EXPECT_EQ(r.nhidden, 0);
  EXPECT_EQ(r.hgiven, 0);
  for (int16_t h : r.hidden) EXPECT_EQ(h, 0);
  EXPECT_EQ(r.samp, 0);
  EXPECT_STREQ(r.frecog, "");
  EXPECT_STREQ(r.fdump, "zolvane.dmp");
  EXPECT_STREQ(r.fout, "zolvish.out");
}

TEST_F(RecogOpts, ExampleCommandLine) {
  // "-hh=" sets the number of hidden layers and each "-h=" then fills the next free slot, with
  // hgiven counting them.
  apply({"-i=2", "-o=1", "-hh=2", "-h=3", "-h=4", "-samp=2", "-frecog=myinput.rgn",
         "-fout=result.out", "-fdump=net.dmp"});
  EXPECT_EQ(ropts.ninput, 2);
  EXPECT_EQ(ropts.noutput, 1);
  EXPECT_EQ(ropts.nhidden, 2);
  EXPECT_EQ(ropts.hgiven, 2);
  EXPECT_EQ(ropts.hidden[0], 3);
  EXPECT_EQ(ropts.hidden[1], 4);
  EXPECT_EQ(ropts.samp, 2);
  EXPECT_STREQ(ropts.frecog, "myinput.rgn");
  EXPECT_STREQ(ropts.fout, "result.out");
  EXPECT_STREQ(ropts.fdump, "net.dmp");
}

TEST_F(RecogOpts, TrainerOptionsChangeNothing) {
  apply({"-ftrain=x.trn", "-fdumpin=in.dmp", "-err=0.5", "-torerr=0.2", "-r=100", "-t",
         "-tdump=30", "-w+=9", "-w-=-9", "// comment"});
  expectsame(ropts, RECOGOPTS{});
  // The recognizer builds with the default weight bounds whatever the options say.
  EXPECT_EQ(wplus, 1.5);
  EXPECT_EQ(wminus, 0.5);
  // The command line asked for 0.2, so the value still at 0.001 shows that "-torerr=" was passed
  // over.
  EXPECT_EQ(torerr, 0.001);
}

TEST_F(RecogOpts, ShapeRulesAsInTheTrainer) {
  // The 7 comes before any "-hh=" and leaves no trace. With one layer allowed, 4 takes slot 0 and
  // 3 is dropped. "-hh=2" keeps the 4 and opens slot 1 for 5; then 6 finds no room. The result is
  // 4, 5, 0.
  apply({"-h=7", "-i=2", "-o=1", "-hh=1", "-h=4", "-h=3", "-hh=2", "-h=5", "-h=6"});
  EXPECT_EQ(ropts.nhidden, 2);
  EXPECT_EQ(ropts.hgiven, 2);
  EXPECT_EQ(ropts.hidden[0], 4);
  EXPECT_EQ(ropts.hidden[1], 5);
  EXPECT_EQ(ropts.hidden[2], 0);
}

TEST_F(RecogOpts, SixteenBitValuesAndLastValueWins) {
  // 70000 wraps to 70000 - 65536 = 4464. A negative "-i=" is stored as it is, without a range
  // check at this stage.
  apply({"-samp=70000", "-i=1", "-i=-2", "-fout=a", "-fout=b"});
  EXPECT_EQ(ropts.samp, 4464);
  EXPECT_EQ(ropts.ninput, -2);
  EXPECT_STREQ(ropts.fout, "b");
}

}  // namespace
