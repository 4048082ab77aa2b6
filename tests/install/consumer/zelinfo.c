/* A program outside the zelfx tree, as a user writes one: it links the
 * installed driver, asks GetZelInfo what it is, and checks the answer and
 * that the driver's log reaches libtorvek. Exit 0 when all is as documented. */
#include <stdio.h>
#include <string.h>

#include <zelfx/torvek.h>
#include <zelfx/zelfx.h>

static int logged;

static void sink(int32_t level, const char *text, void *user) {
    (void)user;
    if (level == 8 && strcmp(text, "ZELFX> GetZelInfo() exited") == 0) {
        logged = 1;
    }
}

int main(void) {
    DriverInfo info;
    DrvRequest request;
    int32_t rc;
    memset(&info, 0, sizeof info);
    memset(&request, 0, sizeof request);
    request.command = ZEL_CMD_GET_ZEL_INFO;
    request.params = &info;
    torvek_use_callback(sink, NULL);

    rc = ZelMain(&request);
    printf("GetZelInfo: result %d, driver code %d, name '%s', context %d bytes, line %d %d/%d/%d\n",
           (int)rc, (int)info.driverCode, info.name ? info.name : "(null)", (int)info.contextSize,
           info.defaultLine.baudRate, info.defaultLine.dataBits, info.defaultLine.parity,
           info.defaultLine.stopBits);
    if (rc != ZEL_DONE || info.driverCode != 70 || info.name == NULL ||
        strcmp(info.name, "Mitsubishi FX") != 0 || info.contextSize != ZEL_CONTEXT_SIZE ||
        info.defaultLine.baudRate != 9600 || info.defaultLine.dataBits != 7 ||
        info.defaultLine.parity != 2 || info.defaultLine.stopBits != 0) {
        fprintf(stderr, "zelinfo: GetZelInfo did not answer as documented\n");
        return 1;
    }
    if (!logged) {
        fprintf(stderr, "zelinfo: the driver's message did not reach libtorvek's sink\n");
        return 1;
    }
    return 0;
}
