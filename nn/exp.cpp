// The correctly rounded exponential: the baseline fast path, the slow path,
// the processor dispatch and the constant tables.
//
// --- Fast path (nn/exp_impl.h) --------------------------------------------
// a = (4096 m + 64 i + j) ln2/4096 + r, |r| <= (1/2 + 2^-29) ln2/4096
// < 2^-13.52, so e^a = 2^m T1[i] T2[j] e^r. Error budget, relative, with
// u = 2^-53 and bounds for the unfused copy (the fused one rounds less):
//  - r = rh + rl to 2^-118: k * LHI and a - k * LHI are exact, k * LMID is
//    an exact product, two exact sums; the roundings left act on values
//    below 2^-66 and the ln2/4096 split itself is good to 2^-155 * 2^23.
//  - pp = rh^2 (1/2 + rh/6 + rh^2/24 + rh^3/120): three roundings on a value
//    below 2^-28.04, 3.01u relative: 2^-79.47. Leaving out the r^6 term and
//    beyond: 2^-90.66. Leaving out rh * rl (|rl| < 2^-66.98): 2^-80.51.
//    Qh + Ql = 1 + rh + pp + rl by exact sums, last rounding 2^-105.
//    So |Qh + Ql - e^r| < 2^-78.9.
//  - Th + Tl: each table entry to 2^-106, the product to 2^-101;
//    (Th + Tl)(Qh + Ql) without Tl * Ql and with three roundings below
//    2^-50: 2^-101.
// Total below 2^-78.89 relative to e^a, hence below 2^-78.8 relative to hi.
// The test uses 2^-77 * hi, which also covers the roundings of lo -+ err
// (2^-104 hi). Since round-to-nearest is monotone, hi + (lo - err) and
// hi + (lo + err) rounding alike means e^a rounds to that double. A
// midpoint falls in the 2^-76-wide interval for about 2^-76 / 2^-52 = 2^-24
// of arguments, so about 1 in 10^7 takes the slow path. Scaling by 2^m
// after rounding is exact and commutes with it: e^a is normal over the
// domain.
//
// --- Slow path ---------------------------------------------------------------
// Unsigned 256-bit fixed point. a is exact in 192 fractional bits (|a| >=
// 2^-60; smaller a gives 1.0, see below). m = floor(a/ln2), r' = a - m ln2
// in [0, ln2) with ln2 = floor(ln2 * 2^256) / 2^256: error below 2^-190.
// x = r'/1024 (exact shift), e^x by Horner over 17 Taylor terms in Q8.248
// (each multiply and divide truncates by at most 2^-248; the first left out
// term is below 2^-242), then ten squarings. The error in x (2^-200) becomes
// 2^-190 after the squarings, the truncations add 2^-237: the result is
// e^a (1 + d) with |d| < 2^-189.8. The known worst cases of exp in double
// are farther than 2^-120 (relative) from a midpoint, so rounding this
// value to nearest (ties to even) gives the correctly rounded e^a.
// For |a| < 2^-60: e^a lies in (1 - 2^-60, 1 + 2^-59.99), inside the
// rounding interval of 1.0 [1 - 2^-54, 1 + 2^-53].
//
// The tables below are the output of bench/exp/exptables (MPFR), pasted in;
// tests/exp checks them against MPFR.
#include "nn/exp.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/isa.h"
#include "nn/exp_impl.h"

// nnexptab1[2i], [2i+1] = 2^(i/64) as hi, lo.
extern const double nnexptab1[128] = {
    0x1p+0, 0x0p+0,
    0x1.02c9a3e778061p+0, -0x1.19083535b085dp-56,
    0x1.059b0d3158574p+0, 0x1.d73e2a475b465p-55,
    0x1.0874518759bc8p+0, 0x1.186be4bb284ffp-57,
    0x1.0b5586cf9890fp+0, 0x1.8a62e4adc610bp-54,
    0x1.0e3ec32d3d1a2p+0, 0x1.03a1727c57b53p-59,
    0x1.11301d0125b51p+0, -0x1.6c51039449b3ap-54,
    0x1.1429aaea92dep+0, -0x1.32fbf9af1369ep-54,
    0x1.172b83c7d517bp+0, -0x1.19041b9d78a76p-55,
    0x1.1a35beb6fcb75p+0, 0x1.e5b4c7b4968e4p-55,
    0x1.1d4873168b9aap+0, 0x1.e016e00a2643cp-54,
    0x1.2063b88628cd6p+0, 0x1.dc775814a8495p-55,
    0x1.2387a6e756238p+0, 0x1.9b07eb6c70573p-54,
    0x1.26b4565e27cddp+0, 0x1.2bd339940e9d9p-55,
    0x1.29e9df51fdee1p+0, 0x1.612e8afad1255p-55,
    0x1.2d285a6e4030bp+0, 0x1.0024754db41d5p-54,
    0x1.306fe0a31b715p+0, 0x1.6f46ad23182e4p-55,
    0x1.33c08b26416ffp+0, 0x1.32721843659a6p-54,
    0x1.371a7373aa9cbp+0, -0x1.63aeabf42eae2p-54,
    0x1.3a7db34e59ff7p+0, -0x1.5e436d661f5e3p-56,
    0x1.3dea64c123422p+0, 0x1.ada0911f09ebcp-55,
    0x1.4160a21f72e2ap+0, -0x1.ef3691c309278p-58,
    0x1.44e086061892dp+0, 0x1.89b7a04ef80dp-59,
    0x1.486a2b5c13cdp+0, 0x1.3c1a3b69062fp-56,
    0x1.4bfdad5362a27p+0, 0x1.d4397afec42e2p-56,
    0x1.4f9b2769d2ca7p+0, -0x1.4b309d25957e3p-54,
    0x1.5342b569d4f82p+0, -0x1.07abe1db13cadp-55,
    0x1.56f4736b527dap+0, 0x1.9bb2c011d93adp-54,
    0x1.5ab07dd485429p+0, 0x1.6324c054647adp-54,
    0x1.5e76f15ad2148p+0, 0x1.ba6f93080e65ep-54,
    0x1.6247eb03a5585p+0, -0x1.383c17e40b497p-54,
    0x1.6623882552225p+0, -0x1.bb60987591c34p-54,
    0x1.6a09e667f3bcdp+0, -0x1.bdd3413b26456p-54,
    0x1.6dfb23c651a2fp+0, -0x1.bbe3a683c88abp-57,
    0x1.71f75e8ec5f74p+0, -0x1.16e4786887a99p-55,
    0x1.75feb564267c9p+0, -0x1.0245957316dd3p-54,
    0x1.7a11473eb0187p+0, -0x1.41577ee04992fp-55,
    0x1.7e2f336cf4e62p+0, 0x1.05d02ba15797ep-56,
    0x1.82589994cce13p+0, -0x1.d4c1dd41532d8p-54,
    0x1.868d99b4492edp+0, -0x1.fc6f89bd4f6bap-54,
    0x1.8ace5422aa0dbp+0, 0x1.6e9f156864b27p-54,
    0x1.8f1ae99157736p+0, 0x1.5cc13a2e3976cp-55,
    0x1.93737b0cdc5e5p+0, -0x1.75fc781b57ebcp-57,
    0x1.97d829fde4e5p+0, -0x1.d185b7c1b85d1p-54,
    0x1.9c49182a3f09p+0, 0x1.c7c46b071f2bep-56,
    0x1.a0c667b5de565p+0, -0x1.359495d1cd533p-54,
    0x1.a5503b23e255dp+0, -0x1.d2f6edb8d41e1p-54,
    0x1.a9e6b5579fdbfp+0, 0x1.0fac90ef7fd31p-54,
    0x1.ae89f995ad3adp+0, 0x1.7a1cd345dcc81p-54,
    0x1.b33a2b84f15fbp+0, -0x1.2805e3084d708p-57,
    0x1.b7f76f2fb5e47p+0, -0x1.5584f7e54ac3bp-56,
    0x1.bcc1e904bc1d2p+0, 0x1.23dd07a2d9e84p-55,
    0x1.c199bdd85529cp+0, 0x1.11065895048ddp-55,
    0x1.c67f12e57d14bp+0, 0x1.2884dff483cadp-54,
    0x1.cb720dcef9069p+0, 0x1.503cbd1e949dbp-56,
    0x1.d072d4a07897cp+0, -0x1.cbc3743797a9cp-54,
    0x1.d5818dcfba487p+0, 0x1.2ed02d75b3707p-55,
    0x1.da9e603db3285p+0, 0x1.c2300696db532p-54,
    0x1.dfc97337b9b5fp+0, -0x1.1a5cd4f184b5cp-54,
    0x1.e502ee78b3ff6p+0, 0x1.39e8980a9cc8fp-55,
    0x1.ea4afa2a490dap+0, -0x1.e9c23179c2893p-54,
    0x1.efa1bee615a27p+0, 0x1.dc7f486a4b6bp-54,
    0x1.f50765b6e454p+0, 0x1.9d3e12dd8a18bp-54,
    0x1.fa7c1819e90d8p+0, 0x1.74853f3a5931ep-55,
};

// nnexptab2[2i], [2i+1] = 2^(i/4096) as hi, lo.
extern const double nnexptab2[128] = {
    0x1p+0, 0x0p+0,
    0x1.000b175effdc7p+0, 0x1.ae8e38c59c72ap-54,
    0x1.00162f3904052p+0, -0x1.7b5d0d58ea8f4p-58,
    0x1.0021478e11ce6p+0, 0x1.4115cb6b16a8ep-54,
    0x1.002c605e2e8cfp+0, -0x1.d7c96f201bb2fp-55,
    0x1.003779a95f959p+0, 0x1.84711d4c35e9fp-54,
    0x1.0042936faa3d8p+0, -0x1.0484245243777p-55,
    0x1.004dadb113dap+0, -0x1.4b237da2025f9p-54,
    0x1.0058c86da1c0ap+0, -0x1.5e00e62d6b30dp-56,
    0x1.0063e3a559473p+0, 0x1.a1d6cedbb9481p-54,
    0x1.006eff583fc3dp+0, -0x1.4acf197a00142p-54,
    0x1.007a1b865a8cap+0, -0x1.eaf2ea42391a5p-57,
    0x1.0085382faef83p+0, 0x1.da93f90835f75p-56,
    0x1.00905554425d4p+0, -0x1.6a79084ab093cp-55,
    0x1.009b72f41a12bp+0, 0x1.86364f8fbe8f8p-54,
    0x1.00a6910f3b6fdp+0, -0x1.82e8e14e3110ep-55,
    0x1.00b1afa5abcbfp+0, -0x1.4f6b2a7609f71p-55,
    0x1.00bcceb7707ecp+0, -0x1.e1a258ea8f71bp-56,
    0x1.00c7ee448ee02p+0, 0x1.4362ca5bc26f1p-56,
    0x1.00d30e4d0c483p+0, 0x1.095a56c919d02p-54,
    0x1.00de2ed0ee0f5p+0, -0x1.406ac4e81a645p-57,
    0x1.00e94fd0398ep+0, 0x1.b5a6902767e09p-54,
    0x1.00f4714af41d3p+0, -0x1.91b2060859321p-54,
    0x1.00ff93412315cp+0, 0x1.427068ab22306p-55,
    0x1.010ab5b2cbd11p+0, 0x1.c1d0660524e08p-54,
    0x1.0115d89ff3a8bp+0, -0x1.e7bdfb3204be8p-54,
    0x1.0120fc089ff63p+0, 0x1.843aa8b9cbbc6p-55,
    0x1.012c1fecd613bp+0, -0x1.34104ee7edae9p-56,
    0x1.0137444c9b5b5p+0, -0x1.2b6aeb6176892p-56,
    0x1.01426927f5278p+0, 0x1.a8cd33b8a1bb3p-56,
    0x1.014d8e7ee8d2fp+0, 0x1.2edc08e5da99ap-56,
    0x1.0158b4517bb88p+0, 0x1.57ba2dc7e0c73p-55,
    0x1.0163da9fb3335p+0, 0x1.b61299ab8cdb7p-54,
    0x1.016f0169949edp+0, -0x1.90565902c5f44p-54,
    0x1.017a28af25567p+0, 0x1.70fc41c5c2d53p-55,
    0x1.018550706ab62p+0, 0x1.4b9a6e145d76cp-54,
    0x1.019078ad6a19fp+0, -0x1.008eff5142bf9p-56,
    0x1.019ba16628de2p+0, -0x1.77669f033c7dep-54,
    0x1.01a6ca9aac5f3p+0, -0x1.09bb78eeead0ap-54,
    0x1.01b1f44af9f9ep+0, 0x1.371231477ece5p-54,
    0x1.01bd1e77170b4p+0, 0x1.5e7626621eb5bp-56,
    0x1.01c8491f08f08p+0, -0x1.bc72b100828a5p-54,
    0x1.01d37442d507p+0, -0x1.ce39cbbab8bbep-57,
    0x1.01de9fe280ac8p+0, 0x1.16996709da2e2p-55,
    0x1.01e9cbfe113efp+0, -0x1.c11f5239bf535p-55,
    0x1.01f4f8958c1c6p+0, 0x1.e1d4eb5edc6b3p-55,
    0x1.020025a8f6a35p+0, -0x1.afb99946ee3fp-54,
    0x1.020b533856324p+0, -0x1.8f06d8a148a32p-54,
    0x1.02168143b0281p+0, -0x1.2bf310fc54eb6p-55,
    0x1.0221afcb09e3ep+0, -0x1.c95a035eb4175p-54,
    0x1.022cdece68c4fp+0, -0x1.491793e46834dp-54,
    0x1.02380e4dd22adp+0, -0x1.3e8d0d9c49091p-56,
    0x1.02433e494b755p+0, -0x1.314aa16278aa3p-54,
    0x1.024e6ec0da046p+0, 0x1.48daf888e9651p-55,
    0x1.02599fb483385p+0, 0x1.56dc8046821f4p-55,
    0x1.0264d1244c719p+0, 0x1.45b42356b9d47p-54,
    0x1.027003103b10ep+0, -0x1.082ef51b61d7ep-56,
    0x1.027b357854772p+0, 0x1.2106ed0920a34p-56,
    0x1.0286685c9e059p+0, -0x1.fd4cf26ea5d0fp-54,
    0x1.02919bbd1d1d8p+0, -0x1.09f8775e78084p-54,
    0x1.029ccf99d720ap+0, 0x1.64cbba902ca27p-58,
    0x1.02a803f2d170dp+0, 0x1.4383ef231d207p-54,
    0x1.02b338c811703p+0, 0x1.4a47a505b3a47p-54,
    0x1.02be6e199c811p+0, 0x1.e47120223467fp-54,
};

// nnexptab3[2i], [2i+1] = 2^(i/256) as hi, lo (the vector kernels' table).
extern const double nnexptab3[512] = {
    0x1p+0, 0x0p+0,
    0x1.00b1afa5abcbfp+0, -0x1.4f6b2a7609f71p-55,
    0x1.0163da9fb3335p+0, 0x1.b61299ab8cdb7p-54,
    0x1.02168143b0281p+0, -0x1.2bf310fc54eb6p-55,
    0x1.02c9a3e778061p+0, -0x1.19083535b085dp-56,
    0x1.037d42e11bbccp+0, 0x1.56811eeade11ap-57,
    0x1.04315e86e7f85p+0, -0x1.0a31c1977c96ep-54,
    0x1.04e5f72f654b1p+0, 0x1.4c3793aa0d08dp-55,
    0x1.059b0d3158574p+0, 0x1.d73e2a475b465p-55,
    0x1.0650a0e3c1f89p+0, -0x1.5cb7b5799c397p-54,
    0x1.0706b29ddf6dep+0, -0x1.c91dfe2b13c27p-55,
    0x1.07bd42b72a836p+0, 0x1.32334544587p-55,
    0x1.0874518759bc8p+0, 0x1.186be4bb284ffp-57,
    0x1.092bdf66607ep+0, -0x1.68063800a3fd1p-54,
    0x1.09e3ecac6f383p+0, 0x1.1487818316136p-54,
    0x1.0a9c79b1f3919p+0, 0x1.5d16c873d1d38p-55,
    0x1.0b5586cf9890fp+0, 0x1.8a62e4adc610bp-54,
    0x1.0c0f145e46c85p+0, 0x1.4f98906d21cefp-54,
    0x1.0cc922b7247f7p+0, 0x1.01edc16e24f71p-54,
    0x1.0d83b23395decp+0, -0x1.bc14de43f316ap-54,
    0x1.0e3ec32d3d1a2p+0, 0x1.03a1727c57b53p-59,
    0x1.0efa55fdfa9c5p+0, -0x1.49db9bc54021bp-54,
    0x1.0fb66affed31bp+0, -0x1.b9bedc44ebd7bp-57,
    0x1.1073028d7233ep+0, 0x1.d46eb1692fdd5p-55,
    0x1.11301d0125b51p+0, -0x1.6c51039449b3ap-54,
    0x1.11edbab5e2ab6p+0, -0x1.ca454f703fb72p-54,
    0x1.12abdc06c31ccp+0, -0x1.1b514b36ca5c7p-58,
    0x1.136a814f204abp+0, -0x1.7108fba48dcfp-57,
    0x1.1429aaea92dep+0, -0x1.32fbf9af1369ep-54,
    0x1.14e95934f312ep+0, -0x1.b91e839bf44abp-55,
    0x1.15a98c8a58e51p+0, 0x1.2406ab9eeab0ap-55,
    0x1.166a45471c3c2p+0, 0x1.8f23b82ea1a32p-58,
    0x1.172b83c7d517bp+0, -0x1.19041b9d78a76p-55,
    0x1.17ed48695bbcp+0, 0x1.09e3fe2ac5a64p-56,
    0x1.18af9388c8deap+0, -0x1.11023d1970f6cp-54,
    0x1.1972658375d2fp+0, 0x1.4aadd85f17e08p-54,
    0x1.1a35beb6fcb75p+0, 0x1.e5b4c7b4968e4p-55,
    0x1.1af99f8138a1cp+0, 0x1.7bf85a4b6928p-54,
    0x1.1bbe084045cd4p+0, -0x1.95386352ef607p-54,
    0x1.1c82f95281c6bp+0, 0x1.009778010f8c9p-54,
    0x1.1d4873168b9aap+0, 0x1.e016e00a2643cp-54,
    0x1.1e0e75eb44027p+0, -0x1.6fdd8088cb6dep-54,
    0x1.1ed5022fcd91dp+0, -0x1.1df98027bb78cp-54,
    0x1.1f9c18438ce4dp+0, -0x1.bf524a097af5cp-54,
    0x1.2063b88628cd6p+0, 0x1.dc775814a8495p-55,
    0x1.212be3578a819p+0, 0x1.3592d2cfcaac9p-54,
    0x1.21f49917ddc96p+0, 0x1.2a97e9494a5eep-55,
    0x1.22bdda27912d1p+0, 0x1.d34fb5577d69fp-55,
    0x1.2387a6e756238p+0, 0x1.9b07eb6c70573p-54,
    0x1.2451ffb82140ap+0, 0x1.acfcc911ca996p-55,
    0x1.251ce4fb2a63fp+0, 0x1.ac155bef4f4a4p-55,
    0x1.25e85711ece75p+0, 0x1.3e1a24ac31b2cp-54,
    0x1.26b4565e27cddp+0, 0x1.2bd339940e9d9p-55,
    0x1.2780e341ddf29p+0, 0x1.e067c05f9e76cp-54,
    0x1.284dfe1f56381p+0, -0x1.a4c3a8c3f0d7ep-54,
    0x1.291ba7591bb7p+0, -0x1.2cc7228401cbdp-55,
    0x1.29e9df51fdee1p+0, 0x1.612e8afad1255p-55,
    0x1.2ab8a66d10f13p+0, -0x1.95743191690a7p-54,
    0x1.2b87fd0dad99p+0, -0x1.10adcd6381aa4p-59,
    0x1.2c57e39771b2fp+0, -0x1.50145a6eb5124p-54,
    0x1.2d285a6e4030bp+0, 0x1.0024754db41d5p-54,
    0x1.2df961f641589p+0, 0x1.d16cffbbce198p-54,
    0x1.2ecafa93e2f56p+0, 0x1.1ca0f45d52383p-56,
    0x1.2f9d24abd886bp+0, -0x1.53c55532bda93p-57,
    0x1.306fe0a31b715p+0, 0x1.6f46ad23182e4p-55,
    0x1.31432edeeb2fdp+0, 0x1.959a3f3f3fcd1p-55,
    0x1.32170fc4cd831p+0, 0x1.a9ce78e18047cp-55,
    0x1.32eb83ba8ea32p+0, -0x1.c45e83cb4f318p-54,
    0x1.33c08b26416ffp+0, 0x1.32721843659a6p-54,
    0x1.3496266e3fa2dp+0, -0x1.35a75930881a4p-55,
    0x1.356c55f929ff1p+0, -0x1.b5cee5c4e4628p-55,
    0x1.36431a2de883bp+0, -0x1.c3144a06cb85ep-55,
    0x1.371a7373aa9cbp+0, -0x1.63aeabf42eae2p-54,
    0x1.37f26231e754ap+0, -0x1.9f5ca9eceb23cp-54,
    0x1.38cae6d05d866p+0, -0x1.e958d3c9904bdp-54,
    0x1.39a401b7140efp+0, -0x1.9a9a5fc8e2934p-54,
    0x1.3a7db34e59ff7p+0, -0x1.5e436d661f5e3p-56,
    0x1.3b57fbfec6cf4p+0, 0x1.54c66e26fff18p-54,
    0x1.3c32dc313a8e5p+0, -0x1.efff8375d29c3p-54,
    0x1.3d0e544ede173p+0, 0x1.fe8d08c284c71p-56,
    0x1.3dea64c123422p+0, 0x1.ada0911f09ebcp-55,
    0x1.3ec70df1c5175p+0, -0x1.af6637b8c9bcap-55,
    0x1.3fa4504ac801cp+0, -0x1.7d023f956f9f3p-54,
    0x1.40822c367a024p+0, 0x1.bddf8b6f4d048p-55,
    0x1.4160a21f72e2ap+0, -0x1.ef3691c309278p-58,
    0x1.423fb2709468ap+0, -0x1.8462dc0b314ddp-54,
    0x1.431f5d950a897p+0, -0x1.1c7dde35f7999p-55,
    0x1.43ffa3f84b9d4p+0, 0x1.880be9704c003p-55,
    0x1.44e086061892dp+0, 0x1.89b7a04ef80dp-59,
    0x1.45c2042a7d232p+0, -0x1.8641982fb1f8ep-57,
    0x1.46a41ed1d0057p+0, 0x1.c944bd1648a76p-54,
    0x1.4786d668b3237p+0, -0x1.c20f0ed445733p-54,
    0x1.486a2b5c13cdp+0, 0x1.3c1a3b69062fp-56,
    0x1.494e1e192aed2p+0, -0x1.3b2895e499eap-55,
    0x1.4a32af0d7d3dep+0, 0x1.9cb62f3d1be56p-54,
    0x1.4b17dea6db7d7p+0, -0x1.125b87f2897fp-55,
    0x1.4bfdad5362a27p+0, 0x1.d4397afec42e2p-56,
    0x1.4ce41b817c114p+0, 0x1.05e29690abd5dp-54,
    0x1.4dcb299fddd0dp+0, 0x1.8ecdbbc6a7833p-54,
    0x1.4eb2d81d8abffp+0, -0x1.5257d2e5d7a52p-54,
    0x1.4f9b2769d2ca7p+0, -0x1.4b309d25957e3p-54,
    0x1.508417f4531eep+0, 0x1.a249b49b7465fp-56,
    0x1.516daa2cf6642p+0, -0x1.f768569bd93efp-55,
    0x1.5257de83f4eefp+0, -0x1.c998d43efef71p-56,
    0x1.5342b569d4f82p+0, -0x1.07abe1db13cadp-55,
    0x1.542e2f4f6ad27p+0, 0x1.7926d192d5f7ep-55,
    0x1.551a4ca5d920fp+0, -0x1.d689cefede59bp-55,
    0x1.56070dde910d2p+0, -0x1.0fb6e168eebfp-54,
    0x1.56f4736b527dap+0, 0x1.9bb2c011d93adp-54,
    0x1.57e27dbe2c4cfp+0, -0x1.0b98c8a57b9c4p-54,
    0x1.58d12d497c7fdp+0, 0x1.295e15b9a1de8p-55,
    0x1.59c0827ff07ccp+0, -0x1.7e2cee467e60fp-54,
    0x1.5ab07dd485429p+0, 0x1.6324c054647adp-54,
    0x1.5ba11fba87a03p+0, -0x1.b77a14c233e1ap-54,
    0x1.5c9268a5946b7p+0, 0x1.c4b1b816986a2p-60,
    0x1.5d84590998b93p+0, -0x1.cd6a7a8b45643p-54,
    0x1.5e76f15ad2148p+0, 0x1.ba6f93080e65ep-54,
    0x1.5f6a320dceb71p+0, -0x1.9eadde3cdcf92p-55,
    0x1.605e1b976dc09p+0, -0x1.3e2429b56de47p-54,
    0x1.6152ae6cdf6f4p+0, 0x1.e4b3e4ab84c27p-54,
    0x1.6247eb03a5585p+0, -0x1.383c17e40b497p-54,
    0x1.633dd1d1929fdp+0, 0x1.84710beb964e5p-54,
    0x1.6434634ccc32p+0, -0x1.c483c759d8933p-55,
    0x1.652b9febc8fb7p+0, -0x1.ae3d5c9a73e09p-54,
    0x1.6623882552225p+0, -0x1.bb60987591c34p-54,
    0x1.671c1c70833f6p+0, -0x1.e8732586c6134p-55,
    0x1.68155d44ca973p+0, 0x1.038ae44f73e65p-57,
    0x1.690f4b19e9538p+0, 0x1.804bd9aeb445dp-55,
    0x1.6a09e667f3bcdp+0, -0x1.bdd3413b26456p-54,
    0x1.6b052fa75173ep+0, 0x1.a38f52c9a9d0ep-56,
    0x1.6c012750bdabfp+0, -0x1.2895667ff0b0dp-56,
    0x1.6cfdcddd47645p+0, 0x1.c7aa9b6f17309p-54,
    0x1.6dfb23c651a2fp+0, -0x1.bbe3a683c88abp-57,
    0x1.6ef9298593ae5p+0, -0x1.0b9749e1ac8b2p-54,
    0x1.6ff7df9519484p+0, -0x1.83c0f25860ef6p-55,
    0x1.70f7466f42e87p+0, 0x1.9d644d45aa65fp-58,
    0x1.71f75e8ec5f74p+0, -0x1.16e4786887a99p-55,
    0x1.72f8286ead08ap+0, -0x1.20aa02cd62c72p-54,
    0x1.73f9a48a58174p+0, -0x1.0a8d96c65d53cp-54,
    0x1.74fbd35d7cbfdp+0, 0x1.047fd618a6e1cp-54,
    0x1.75feb564267c9p+0, -0x1.0245957316dd3p-54,
    0x1.77024b1ab6e09p+0, 0x1.b7877169147f8p-54,
    0x1.780694fde5d3fp+0, 0x1.866b80a02162dp-54,
    0x1.790b938ac1cf6p+0, 0x1.349a862aadd3ep-54,
    0x1.7a11473eb0187p+0, -0x1.41577ee04992fp-55,
    0x1.7b17b0976cfdbp+0, -0x1.bebb58468dc88p-54,
    0x1.7c1ed0130c132p+0, 0x1.f124cd1164dd6p-54,
    0x1.7d26a62ff86fp+0, 0x1.1bddbfb72b8b4p-54,
    0x1.7e2f336cf4e62p+0, 0x1.05d02ba15797ep-56,
    0x1.7f3878491c491p+0, -0x1.07f11cf9311aep-55,
    0x1.80427543e1a12p+0, -0x1.27c86626d972bp-54,
    0x1.814d2add106d9p+0, 0x1.464370d151d4dp-54,
    0x1.82589994cce13p+0, -0x1.d4c1dd41532d8p-54,
    0x1.8364c1eb941f7p+0, 0x1.99b9a31df2bd5p-54,
    0x1.8471a4623c7adp+0, -0x1.8d684a341cdfbp-55,
    0x1.857f4179f5b21p+0, -0x1.ba748f8b216dp-58,
    0x1.868d99b4492edp+0, -0x1.fc6f89bd4f6bap-54,
    0x1.879cad931a436p+0, 0x1.5d2d7d2db47bdp-55,
    0x1.88ac7d98a6699p+0, 0x1.994c2f37cb53ap-54,
    0x1.89bd0a478580fp+0, 0x1.d53954475202bp-54,
    0x1.8ace5422aa0dbp+0, 0x1.6e9f156864b27p-54,
    0x1.8be05bad61778p+0, 0x1.ecb5efc43446ep-54,
    0x1.8cf3216b5448cp+0, -0x1.0d55e32e9e3aap-56,
    0x1.8e06a5e0866d9p+0, -0x1.7114a6fc9b2e6p-54,
    0x1.8f1ae99157736p+0, 0x1.5cc13a2e3976cp-55,
    0x1.902fed0282c8ap+0, 0x1.592ca85fe3fd2p-54,
    0x1.9145b0b91ffc6p+0, -0x1.dd6792e582524p-54,
    0x1.925c353aa2fe2p+0, -0x1.3455fa639db7fp-55,
    0x1.93737b0cdc5e5p+0, -0x1.75fc781b57ebcp-57,
    0x1.948b82b5f98e5p+0, -0x1.dc3d6797d2d99p-55,
    0x1.95a44cbc8520fp+0, -0x1.64b7c96a5f039p-56,
    0x1.96bdd9a7670b3p+0, -0x1.ba5967f19c896p-58,
    0x1.97d829fde4e5p+0, -0x1.d185b7c1b85d1p-54,
    0x1.98f33e47a22a2p+0, 0x1.cabdaa24c78edp-56,
    0x1.9a0f170ca07bap+0, -0x1.173bd91cee632p-54,
    0x1.9b2bb4d53fe0dp+0, -0x1.dd84e4df6d518p-54,
    0x1.9c49182a3f09p+0, 0x1.c7c46b071f2bep-56,
    0x1.9d674194bb8d5p+0, -0x1.516bea3dd8233p-54,
    0x1.9e86319e32323p+0, 0x1.824ca78e64c6ep-56,
    0x1.9fa5e8d07f29ep+0, -0x1.4a9ceaaf1facep-55,
    0x1.a0c667b5de565p+0, -0x1.359495d1cd533p-54,
    0x1.a1e7aed8eb8bbp+0, 0x1.c6618ee8be70ep-54,
    0x1.a309bec4a2d33p+0, 0x1.6305c7ddc36abp-54,
    0x1.a42c980460ad8p+0, -0x1.aa780589fb12p-54,
    0x1.a5503b23e255dp+0, -0x1.d2f6edb8d41e1p-54,
    0x1.a674a8af46052p+0, 0x1.50f5630670366p-57,
    0x1.a799e1330b358p+0, 0x1.bcb7ecac563c7p-54,
    0x1.a8bfe53c12e59p+0, -0x1.4f867b2ba15a9p-54,
    0x1.a9e6b5579fdbfp+0, 0x1.0fac90ef7fd31p-54,
    0x1.ab0e521356ebap+0, 0x1.89c31dae94545p-55,
    0x1.ac36bbfd3f37ap+0, -0x1.f9234cae76cdp-55,
    0x1.ad5ff3a3c2774p+0, 0x1.7ef3bb6b1b8e5p-54,
    0x1.ae89f995ad3adp+0, 0x1.7a1cd345dcc81p-54,
    0x1.afb4ce622f2ffp+0, -0x1.4b2fc0f315ecdp-54,
    0x1.b0e07298db666p+0, -0x1.bdef54c80e425p-54,
    0x1.b20ce6c9a8952p+0, 0x1.4dd024a0756ccp-54,
    0x1.b33a2b84f15fbp+0, -0x1.2805e3084d708p-57,
    0x1.b468415b749b1p+0, -0x1.f763de9df7c9p-56,
    0x1.b59728de5593ap+0, -0x1.c71dfbbba6de3p-54,
    0x1.b6c6e29f1c52ap+0, 0x1.2a8f352883f6ep-54,
    0x1.b7f76f2fb5e47p+0, -0x1.5584f7e54ac3bp-56,
    0x1.b928cf22749e4p+0, -0x1.b721654cb65c6p-54,
    0x1.ba5b030a1064ap+0, -0x1.efcd30e54292ep-54,
    0x1.bb8e0b79a6f1fp+0, -0x1.f52d1c9696205p-60,
    0x1.bcc1e904bc1d2p+0, 0x1.23dd07a2d9e84p-55,
    0x1.bdf69c3f3a207p+0, -0x1.c262360ea5b52p-60,
    0x1.bf2c25bd71e09p+0, -0x1.efdca3f6b9c73p-54,
    0x1.c06286141b33dp+0, -0x1.d8a5aa1fbca34p-55,
    0x1.c199bdd85529cp+0, 0x1.11065895048ddp-55,
    0x1.c2d1cd9fa652cp+0, -0x1.6e51617c8a5d7p-54,
    0x1.c40ab5fffd07ap+0, 0x1.b4537e083c60ap-54,
    0x1.c544778fafb22p+0, 0x1.12f072493b5afp-54,
    0x1.c67f12e57d14bp+0, 0x1.2884dff483cadp-54,
    0x1.c7ba88988c933p+0, -0x1.e76bbbe255559p-55,
    0x1.c8f6d9406e7b5p+0, 0x1.1acbc48805c44p-56,
    0x1.ca3405751c4dbp+0, -0x1.7f2bed10d08f5p-55,
    0x1.cb720dcef9069p+0, 0x1.503cbd1e949dbp-56,
    0x1.ccb0f2e6d1675p+0, -0x1.d220f86009093p-56,
    0x1.cdf0b555dc3fap+0, -0x1.dd83b53829d72p-55,
    0x1.cf3155b5bab74p+0, -0x1.a08e9b86dff57p-54,
    0x1.d072d4a07897cp+0, -0x1.cbc3743797a9cp-54,
    0x1.d1b532b08c968p+0, 0x1.55636219a36eep-54,
    0x1.d2f87080d89f2p+0, -0x1.d487b719d8578p-54,
    0x1.d43c8eacaa1d6p+0, 0x1.3db53bf5a1614p-54,
    0x1.d5818dcfba487p+0, 0x1.2ed02d75b3707p-55,
    0x1.d6c76e862e6d3p+0, 0x1.fe87a4a8165ap-58,
    0x1.d80e316c98398p+0, -0x1.11ec18beddfe8p-54,
    0x1.d955d71ff6075p+0, 0x1.a052dbb9af6bep-54,
    0x1.da9e603db3285p+0, 0x1.c2300696db532p-54,
    0x1.dbe7cd63a8315p+0, -0x1.b76f1926b8be4p-54,
    0x1.dd321f301b46p+0, 0x1.2da5778f018c3p-54,
    0x1.de7d5641c0658p+0, -0x1.ca5528e79ba8fp-54,
    0x1.dfc97337b9b5fp+0, -0x1.1a5cd4f184b5cp-54,
    0x1.e11676b197d17p+0, -0x1.2b529bd5c7f44p-56,
    0x1.e264614f5a129p+0, -0x1.7b627817a1496p-54,
    0x1.e3b333b16ee12p+0, -0x1.9f4a431fdc68bp-54,
    0x1.e502ee78b3ff6p+0, 0x1.39e8980a9cc8fp-55,
    0x1.e653924676d76p+0, -0x1.63ff87522b735p-55,
    0x1.e7a51fbc74c83p+0, 0x1.2d522ca0c8de2p-54,
    0x1.e8f7977cdb74p+0, -0x1.1089480b054b1p-54,
    0x1.ea4afa2a490dap+0, -0x1.e9c23179c2893p-54,
    0x1.eb9f4867cca6ep+0, 0x1.4832f2293e4f2p-54,
    0x1.ecf482d8e67f1p+0, -0x1.c93f3b411ad8cp-54,
    0x1.ee4aaa218851p+0, 0x1.1c68da487568dp-54,
    0x1.efa1bee615a27p+0, 0x1.dc7f486a4b6bp-54,
    0x1.f0f9c1cb6412ap+0, -0x1.3220065181d45p-54,
    0x1.f252b376bba97p+0, 0x1.3a1a5bf0d8e43p-54,
    0x1.f3ac948dd7274p+0, -0x1.95a5a3ed837dep-56,
    0x1.f50765b6e454p+0, 0x1.9d3e12dd8a18bp-54,
    0x1.f6632798844f8p+0, 0x1.fa37b3539343ep-54,
    0x1.f7bfdad9cbe14p+0, -0x1.dbb12d006350ap-54,
    0x1.f91d802243c89p+0, -0x1.12ea8a779f689p-57,
    0x1.fa7c1819e90d8p+0, 0x1.74853f3a5931ep-55,
    0x1.fbdba3692d514p+0, -0x1.9677315098eb6p-56,
    0x1.fd3c22b8f71f1p+0, 0x1.2eb74966579e7p-57,
    0x1.fe9d96b2a23d9p+0, 0x1.4a6037442fde3p-56,
};

extern const uint64_t nnexpln2limbs[4] = {
    0x8a0d175b8baafa2bu,
    0x40f343267298b62du,
    0xc9e3b39803f2f6afu,
    0xb17217f7d1cf79abu,
};

// --- Slow path: 256-bit fixed point ------------------------------------------

namespace {

using u128 = unsigned __int128;

// Four 64-bit limbs, lowest first, read as an unsigned integer; the format
// (where the binary point sits) belongs to each use.
struct U256 {
  uint64_t w[4];
};

U256 add256(const U256& a, const U256& b) {
  U256 r;
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    u128 s = static_cast<u128>(a.w[i]) + b.w[i] + c;
    r.w[i] = static_cast<uint64_t>(s);
    c = static_cast<uint64_t>(s >> 64);
  }
  return r;
}

U256 sub256(const U256& a, const U256& b) {
  U256 r;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 d = static_cast<u128>(a.w[i]) - b.w[i] - borrow;
    r.w[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return r;
}

// floor(a * b / 2^248): the product of two Q8.248 numbers (both below 2^8).
U256 mulq(const U256& a, const U256& b) {
  uint64_t p[8] = {};
  for (int i = 0; i < 4; ++i) {
    uint64_t c = 0;
    for (int j = 0; j < 4; ++j) {
      u128 t = static_cast<u128>(a.w[i]) * b.w[j] + p[i + j] + c;
      p[i + j] = static_cast<uint64_t>(t);
      c = static_cast<uint64_t>(t >> 64);
    }
    p[i + 4] = c;
  }
  U256 r;
  for (int i = 0; i < 4; ++i) r.w[i] = (p[i + 3] >> 56) | (p[i + 4] << 8);
  return r;
}

// floor(a / n).
U256 divsmall(const U256& a, uint64_t n) {
  U256 q;
  uint64_t rem = 0;
  for (int i = 3; i >= 0; --i) {
    u128 cur = (static_cast<u128>(rem) << 64) | a.w[i];
    q.w[i] = static_cast<uint64_t>(cur / n);
    rem = static_cast<uint64_t>(cur % n);
  }
  return q;
}

// floor(n * ln2 * 2^192) for 0 <= n <= 2048, from the 256-bit ln2.
U256 mulln2(uint64_t n) {
  uint64_t p[5];
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    u128 t = static_cast<u128>(nnexpln2limbs[i]) * n + c;
    p[i] = static_cast<uint64_t>(t);
    c = static_cast<uint64_t>(t >> 64);
  }
  p[4] = c;
  return {{p[1], p[2], p[3], p[4]}};
}

// |a| * 2^192 for 2^-60 <= |a| < 2^10, exact.
U256 tofixed(double a) {
  uint64_t b = expbits(a);
  int e = static_cast<int>((b >> 52) & 0x7ff);
  uint64_t mant = (b & 0xfffffffffffffu) | (uint64_t{1} << 52);
  int shift = e - 1075 + 192;  // |a| = mant * 2^(e - 1075); in [80, 149]
  U256 r = {{0, 0, 0, 0}};
  int limb = shift / 64, bit = shift % 64;
  r.w[limb] = mant << bit;
  if (bit != 0 && limb + 1 < 4) r.w[limb + 1] = mant >> (64 - bit);
  return r;
}

// a - m ln2 in Q64.192 two's complement, a given as |a| * 2^192 and its sign.
U256 reduce(const U256& absa, bool negative, int m) {
  U256 ml = mulln2(static_cast<uint64_t>(m < 0 ? -m : m));
  // a - m ln2 = sign(a) |a| - sign(m) |m| ln2
  U256 zero = {{0, 0, 0, 0}};
  U256 sa = negative ? sub256(zero, absa) : absa;
  return m < 0 ? add256(sa, ml) : sub256(sa, ml);
}

// e^x for x = r'/1024, r' in [0, ln2] given in Q64.192 (integer part zero),
// then raised to the 1024th power: e^r' in Q8.248.
U256 expfixed(const U256& r) {
  // r * 2^-10 in Q8.248 is r's integer shifted left by 248 - 192 - 10 = 46.
  U256 x = {{r.w[0] << 46, (r.w[1] << 46) | (r.w[0] >> 18), (r.w[2] << 46) | (r.w[1] >> 18),
             (r.w[3] << 46) | (r.w[2] >> 18)}};
  const uint64_t ONE = uint64_t{1} << 56;  // 1.0 in the top limb of Q8.248
  U256 y = {{0, 0, 0, ONE}};
  for (uint64_t n = 17; n >= 1; --n) {
    y = divsmall(mulq(x, y), n);
    y.w[3] += ONE;  // no carry: y < 2
  }
  for (int s = 0; s < 10; ++s) y = mulq(y, y);
  return y;
}

// y * 2^m rounded to nearest, ties to even, for y in Q8.248 with 1 <= y < 4
// and the result a normal double.
double roundfixed(U256 y, int m) {
  if (y.w[3] >> 57) {  // y >= 2: halve it (the lost bit is 2^-248)
    y.w[0] = (y.w[0] >> 1) | (y.w[1] << 63);
    y.w[1] = (y.w[1] >> 1) | (y.w[2] << 63);
    y.w[2] = (y.w[2] >> 1) | (y.w[3] << 63);
    y.w[3] >>= 1;
    ++m;
  }
  // Significand: bits 248 down to 196; the rest, bits 195..0, against the
  // half unit 2^195 (bit 3 of the top limb).
  uint64_t mant = y.w[3] >> 4;
  uint64_t top = y.w[3] & 0xf;
  bool above = top > 8 || (top == 8 && (y.w[2] | y.w[1] | y.w[0]) != 0);
  bool tie = top == 8 && (y.w[2] | y.w[1] | y.w[0]) == 0;
  if (above || (tie && (mant & 1))) ++mant;  // 2^53 carries into the exponent
  uint64_t bits = (static_cast<uint64_t>(m + 1023) << 52) + (mant - (uint64_t{1} << 52));
  return expfrombits(bits);
}

}  // namespace

double nnexpslow(double a) {
  if (a != a) return a + a;
  if (a >= NNEXP_HIGH) return HUGE_VAL;
  if (a <= NNEXP_LOW) return 0.0;
  if (std::fabs(a) < 0x1p-60) return 1.0;
  U256 absa = tofixed(a);
  bool negative = a < 0;
  // floor(a/ln2), made exact by the checks below (the double estimate can
  // be one off when a/ln2 is within 2^-40 of an integer).
  int m = static_cast<int>(std::floor(a * 0x1.71547652b82fep+0));
  U256 r = reduce(absa, negative, m);
  while (r.w[3] >> 63) r = reduce(absa, negative, --m);  // r < 0
  while (r.w[3] != 0) r = reduce(absa, negative, ++m);   // r >= 1 > ln2
  return roundfixed(expfixed(r), m);
}

// --- Fast path and dispatch --------------------------------------------------

namespace {

template <bool FMA>
NNEXPDD fastdd(double a) {
  EXPFAST f = expfastcore<FMA>(a);
  // scale holds m in its top 12 bits, two's complement.
  return {f.hi, f.lo, static_cast<int>(static_cast<int64_t>(f.scale) >> 52)};
}

}  // namespace

#if defined(__x86_64__) && !defined(__FP_FAST_FMA)
// nn/exp_fma.cpp: the fast path compiled for FMA.
double nnexproundfma(double a);
bool nnexpfastfma(double a, double* r);
NNEXPDD nnexpfastddfma(double a);

namespace {

// Whether the FMA copy runs here (base/isa.h), asked once for the dispatch.
bool usefma() {
  static const bool fma = baseisaruns(BASEISA_FMA);
  return fma;
}

}  // namespace

bool nnexpfast(double a, double* r, NNEXPCOPY copy) {
  if (copy == NNEXP_FMA || (copy == NNEXP_AUTO && usefma())) return nnexpfastfma(a, r);
  return expfast<false>(a, r);
}

NNEXPDD nnexpfastdd(double a, NNEXPCOPY copy) {
  if (copy == NNEXP_FMA || (copy == NNEXP_AUTO && usefma())) return nnexpfastddfma(a);
  return fastdd<false>(a);
}

double nnexpround(double a) {
  if (usefma()) return nnexproundfma(a);
  if (!(a > NNEXP_LOW && a < NNEXP_HIGH)) return nnexpslow(a);
  double r;
  if (expfast<false>(a, &r)) return r;
  return nnexpslow(a);
}
#else
// Fused multiply-add is part of the target (aarch64, or x86-64 built with
// -mfma): std::fma is one instruction here.
bool nnexpfast(double a, double* r, NNEXPCOPY copy) {
  return copy == NNEXP_BASE ? expfast<false>(a, r) : expfast<true>(a, r);
}

NNEXPDD nnexpfastdd(double a, NNEXPCOPY copy) {
  return copy == NNEXP_BASE ? fastdd<false>(a) : fastdd<true>(a);
}

double nnexpround(double a) {
  if (!(a > NNEXP_LOW && a < NNEXP_HIGH)) return nnexpslow(a);
  double r;
  if (expfast<true>(a, &r)) return r;
  return nnexpslow(a);
}
#endif
