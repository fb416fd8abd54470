// The translation unit that builds the precompiled header every test program
// reuses (GoogleTest and GoogleMock cost seconds to parse in each test file).
