/*
 * Hands the process's arguments to tarvelo::batch::Run() and returns its exit code.
 */
#include "batch/Entry.h"

int main(int argc, char** argv) { return tarvelo::batch::Run(argc, argv); }
