/*
 * Passes the command line to factorytest_run_main and exits with its result.
 */
#include "sequence/run_tests.h"

int main(int argc, char** argv) {
    return factorytest_run_main(argc, argv);
}
