/*
 * Process entry point; hands control and exit status to kelvo::main.
 */
#include "app/entry.hpp"

int main() { return kelvo::main(); }
