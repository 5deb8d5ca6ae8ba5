// Decodes a completion-record list page with Go's encoding/json into structs equivalent to the
// plugin's read view, as often as fits in the given time, and prints the nanoseconds a decode
// took (the median of ten rounds). The page is read from the file named by the first argument.
//
//	go_json_decode PAGE.json [MILLISECONDS]
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"sort"
	"strconv"
	"time"
)

type itemMetadata struct {
	Annotations map[string]string `json:"annotations"`
}

type spec struct {
	UserID            string `json:"userId"`
	UserLogin         string `json:"userLogin"`
	UserDisplayName   string `json:"userDisplayName"`
	GuideID           string `json:"guideId"`
	GuideSource       string `json:"guideSource"`
	GuideTitle        string `json:"guideTitle"`
	GuideCategory     string `json:"guideCategory"`
	PathID            string `json:"pathId"`
	Source            string `json:"source"`
	CompletedAt       string `json:"completedAt"`
	RecordedAt        string `json:"recordedAt"`
	CompletionPercent int64  `json:"completionPercent"`
	DurationSeconds   int64  `json:"durationSeconds"`
}

type item struct {
	Metadata itemMetadata `json:"metadata"`
	Spec     spec         `json:"spec"`
}

type listPage struct {
	Metadata struct {
		Continue string `json:"continue"`
	} `json:"metadata"`
	Items []item `json:"items"`
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: go_json_decode PAGE.json [MILLISECONDS]")
		os.Exit(2)
	}
	page, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	budget := 1000 * time.Millisecond
	if len(os.Args) > 2 {
		ms, err := strconv.Atoi(os.Args[2])
		if err != nil || ms <= 0 {
			fmt.Fprintln(os.Stderr, "bad MILLISECONDS")
			os.Exit(2)
		}
		budget = time.Duration(ms) * time.Millisecond
	}
	decode := func() {
		var p listPage
		if err := json.Unmarshal(page, &p); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	}
	decode() // warm up
	const rounds = 10
	perRound := budget / rounds
	var results []float64
	for r := 0; r < rounds; r++ {
		n := 0
		start := time.Now()
		for time.Since(start) < perRound || n == 0 {
			decode()
			n++
		}
		results = append(results, float64(time.Since(start).Nanoseconds())/float64(n))
	}
	sort.Float64s(results)
	fmt.Printf("%.0f\n", results[rounds/2])
}
