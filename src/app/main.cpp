#include "app/entry.hpp"

int main(int argc, char** argv) { return dravon::app::entryMain(argc, argv); }
