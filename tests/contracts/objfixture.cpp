// The object fixture of the finder tests, for the contracts that lay host objects for the real
// finder.
#include "../objects/objfixture.cpp"
