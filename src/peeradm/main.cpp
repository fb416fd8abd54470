/*
 * Program entry: runs peeradmMain on the arguments, printing to standard output, and exits with
 * its result.
 */
#include <iostream>

#include "peeradm/CommandDispatch.h"

int main(int argc, char** argv)
{
    return peeradmMain(argc, argv, std::cout);
}
