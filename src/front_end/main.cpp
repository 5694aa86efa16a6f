#include "front_end/arguments.h"

int main(int argc, char** argv) {
    return run_front_end(argc, argv);
}
