/* Built against an installed copy of the library, as a user would. */
#include <korvane.h>

#if !defined(KV_VERSION_MAJOR) || !defined(KV_VERSION_MINOR) || !defined(KV_VERSION_PATCH)
#error "korvane.h gives no KV_VERSION_MAJOR/MINOR/PATCH"
#endif

int main(void) {
  return kv_protocol_version() == 8 && KV_VERSION_MAJOR >= 0 && KV_VERSION_MINOR >= 0 ? 0 : 1;
}
