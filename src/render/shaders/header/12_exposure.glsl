// The persisted exposure scale that auto exposure adapts and present reads.
#ifdef D_AEXP
layout(std430, set = 0, binding = 54) buffer AeExposure { float aeExposure; };
#endif
