"""What the benchmarks share: the data sets and their exact ground truth, the
real-sentence corpus, the machine's description, what /proc says, and the
folders results and work files go to."""
