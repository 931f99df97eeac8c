// Asio's and Beast's non-template code, compiled here once instead of inline in every
// file that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
