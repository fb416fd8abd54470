// The translation unit that builds the precompiled header every test program
// reuses (GoogleTest costs seconds to parse in each test file).
