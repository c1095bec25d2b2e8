#pragma once
// Small services of the base library: sleeping on the process clock, GUIDs
// and their text form, and the allocator wide strings use.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "KovInterfaces/ComTypes.h"

namespace QBase {

// Sleeps `ms` milliseconds of the process clock (QDataType/Clock.h);
// 0 yields the processor.
void Sleep(uint32_t ms);

// The contracts' GUID (KovInterfaces/ComTypes.h), under the base library's name.
using Guid = ::GUID;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case hexadecimal digits.
std::u16string Guid2String(const Guid& guid);

// The allocator of the base library's strings; the standard one here.
template <class T>
using Allocator = std::allocator<T>;

}  // namespace QBase
