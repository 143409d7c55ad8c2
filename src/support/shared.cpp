#include "support/shared.hpp"
