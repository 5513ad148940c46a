/* The exclusive-or example of zolvane(1), trained and applied in a program
 * through libzolvane (zolvane(3)): the network of xor.rsp, trained to the
 * default goal, its weights written to zolvane.dmp (the file that
 * "zolvane @xor.rsp" writes), its four outputs printed beside the inputs.
 *
 *   cc libxor.c $(pkg-config --cflags --libs zolvane) -o libxor && ./libxor
 * or with CMake: the CMakeLists.txt beside this file (find_package(zolvane)).
 */
#include <stdio.h>
#include <zolvane.h>

int main(void) {
  const double inputs[] = {0, 0, 0, 1, 1, 0, 1, 1};
  const double targets[] = {0, 1, 1, 0};
  const int hidden[] = {4};
  double outputs[4];
  ZOLVERROR err;
  ZOLVRESULT res;
  int status = 0;

  ZOLVNET* net = zolvnew(2, 1, 1, hidden, ZOLV_WMINUS, ZOLV_WPLUS, ZOLV_TORERR, &err);
  if (net == NULL) {
    fprintf(stderr, "libxor: nnerror %d: %s\n", err.code, err.message);
    return err.status;
  }
  if ((status = zolvtrain(net, inputs, targets, 4, ZOLV_GOALDEFAULT, ZOLV_NOLIMIT, NULL, NULL, &res,
                          &err)) == 0 &&
      (status = zolvdump(net, "zolvane.dmp", &err)) == 0 &&
      (status = zolvround(net, &err)) == 0 &&
      (status = zolvrecognise(net, inputs, 4, outputs, NULL, &err)) == 0) {
    printf("%lld epochs, mean square error per unit =%f\n", (long long)res.epochs, res.error);
    for (int i = 0; i < 4; i++) printf("%g %g\t%f\n", inputs[2 * i], inputs[2 * i + 1], outputs[i]);
  } else {
    fprintf(stderr, "libxor: nnerror %d: %s\n", err.code, err.message);
  }
  zolvfree(net);
  return status;
}
