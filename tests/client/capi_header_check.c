/* The C header compiles as C (C11), on its own. */
#include "zelfx/fxclient.h"

int fxc_header_is_c(void);
int fxc_header_is_c(void) {
    fxc_counters c = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    return (int)c.transactions + FXC_OK;
}
