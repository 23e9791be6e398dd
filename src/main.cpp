/*
 * Hands the command line to Run and returns its result as the exit status.
 */
#include "app/Application.h"

int main(int argc, char** argv) { return tarvelo::app::Run(argc, argv); }
