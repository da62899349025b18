/* Built against an installed copy of the library, as a user would. */
#include <korvane.h>

int main(void) { return kv_protocol_version() == 8 ? 0 : 1; }
