#include "engine_rpc_support.h"
