// The unit that owns the precompiled Asio/Beast header (dravon_pch in the
// top-level CMakeLists.txt); the targets built on Asio and Beast reuse it.
// It needs no code of its own.
