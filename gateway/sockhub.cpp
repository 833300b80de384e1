#include "foundation/aio.hpp"
#include "foundation/module.hpp"
using namespace orvex;
NB_MODULE(sockhub, m) {}
