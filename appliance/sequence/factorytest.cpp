/*
 * Runs the factory sequence once and exits with its result.
 */
#include "sequence/main.h"

int main(int, char**) {
    return RunFactorySequence();
}
