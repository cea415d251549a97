// snapwright program entry.
#include "capture/snapwright.h"

int main(int argc, char** argv) { return snapwright_main(argc, argv); }
