// This pass records no work yet: its pipeline exists so that the pipeline set
// is complete, and its node is not in the graph.
void main() {}
