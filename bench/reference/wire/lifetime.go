package wire

import (
	"log"
	"os"
	"time"
)

// ExitAfter ends the process after d in any case, so that a reference peer never outlives the
// run that started it.
func ExitAfter(d time.Duration) {
	go func() {
		time.Sleep(d)
		log.Print("lifetime over")
		os.Exit(3)
	}()
}
