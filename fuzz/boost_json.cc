// Boost.JSON's implementation, compiled here with the fuzzers' instrumentation
// instead of linked from the uninstrumented system library.
#include <boost/json/src.hpp>
