// The command line: at most one argument, the service to serve.
#include "passive.h"
#include "timeserver.h"

const char *servicearg(int argc, char *argv[])
{
    // An empty argument vector counts as wrong too, not as "no argument".
    if (argc != 1 && argc != 2)
        errexit("usage: Morvalen [port]\n");
    return argc == 2 ? argv[1] : "time";
}
