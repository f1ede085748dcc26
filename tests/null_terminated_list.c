/* A call of kiv_process_create as a host writes it, with or without the
 * null pointer that ends its list (KIV_LIST_ENDS), compiled by
 * check_null_terminated.cmake as C and as C++. */
#include "kiv_process.h"

#ifdef KIV_LIST_ENDS
#define KIV_LIST_END , (const char *)0
#else
#define KIV_LIST_END
#endif

kiv_process *make_record(void);

kiv_process *make_record(void) { return kiv_process_create("prog", "arg" KIV_LIST_END); }
