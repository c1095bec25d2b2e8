#pragma once
// Marks the classes that form the library's boundary. Everything else is
// hidden (the library is built with hidden visibility by default).

#define KOV_API __attribute__((visibility("default")))
