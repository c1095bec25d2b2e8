#pragma once
// DisplayRecordTraits<T>: what DisplayController<T> may assume of its element
// type beyond a default constructor and a byte copy.
//
// kCopyOnlyReaderArrays: a reader's array may be bare storage that the copy
// fills, without default elements written first. Only a type whose default
// element does nothing that a reader could tell from the copy may say so,
// and it must have a trivial destructor and no allocation functions of its
// own (DisplayController checks both). The job browsing record says so: its
// default constructor only writes values that the copy overwrites.

struct KovJobBrowsingInfo;

template <class T>
struct DisplayRecordTraits {
  static constexpr bool kCopyOnlyReaderArrays = false;
};

template <>
struct DisplayRecordTraits<KovJobBrowsingInfo> {
  static constexpr bool kCopyOnlyReaderArrays = true;
};
