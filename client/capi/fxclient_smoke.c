/* fxclient_smoke: a C program that uses FXCLIENT.DLL as other programs do
 * (linked through its import library), for a quick check of the Windows
 * build under Wine against fxsim:
 *     fxclient_smoke tcp://127.0.0.1:PORT [OPTIONS]
 *     fxclient_smoke udp://127.0.0.1:PORT "protocol=mc1e family=fx3u"
 * OPTIONS as fxc_create takes them (default "family=fx3u timeout_ms=1000").
 * Writes a float to D7100 and reads it back, forces M100 on and reads it,
 * and checks that X0 is refused. Exit 0 when all of it worked. */
#include <stdio.h>
#include <string.h>

#include "zelfx/fxclient.h"

static int check(int ok, const char* what, fxc_client* c) {
    printf("%-28s %s%s%s\n", what, ok ? "ok" : "FAILED", ok ? "" : ": ",
           ok ? "" : fxc_last_error(c));
    return ok ? 0 : 1;
}

int main(int argc, char** argv) {
    fxc_client* c = NULL;
    char why[256];
    char text[64] = "";
    int failures = 0;
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: fxclient_smoke tcp://HOST:PORT (or a COM port) [OPTIONS]\n");
        return 2;
    }
    if (fxc_create(argv[1], argc == 3 ? argv[2] : "family=fx3u timeout_ms=1000", &c, why,
                   sizeof why) != FXC_OK) {
        fprintf(stderr, "fxclient_smoke: %s\n", why);
        return 1;
    }
    printf("fxclient %s on %s\n", fxc_version(), argv[1]);
    failures +=
        check(fxc_write_double(c, "D7100", "float32", 2.5) == FXC_OK, "write D7100 float32 2.5", c);
    failures += check(fxc_read_text(c, "D7100", "float32", text, sizeof text) == FXC_OK &&
                          strcmp(text, "2.5") == 0,
                      "read D7100 back", c);
    failures += check(fxc_set_bit(c, "M100", 1) == FXC_OK, "force M100 on", c);
    failures +=
        check(fxc_read_text(c, "M100", NULL, text, sizeof text) == FXC_OK && strcmp(text, "1") == 0,
              "read M100", c);
    failures += check(fxc_set_bit(c, "X0", 1) == FXC_READ_ONLY, "X0 refused as read-only", c);
    fxc_destroy(c);
    return failures == 0 ? 0 : 1;
}
